#pragma once
// Reads what the program driver prints on entering each state of the upgrade
// machine: one line "WINDOW|state|button=..|status=..|bar=..|format=..|value=..".

#include <QList>
#include <QString>
#include <QStringList>

struct WindowState {
    QString state; // the state's object name
    bool button = false;
    QString status;
    bool bar = false;
    QString format;
    int value = 0;
    bool warning = false; // the self-test warning is visible
};

// `kind` "SHOWN" reads the lines printed by the driver's "show" action.
inline QList<WindowState> window_states(const QString& out, const QString& kind = "WINDOW")
{
    QList<WindowState> states;
    for (const QString& line : out.split('\n')) {
        const QStringList f = line.split('|');
        if (f.size() < 7 || f[0] != kind)
            continue;
        states.append({f[1], f[2] == "button=1", f[3].mid(7), f[4] == "bar=1", f[5].mid(7),
                       f[6].mid(6).toInt(), f.size() > 7 && f[7] == "warning=1"});
    }
    return states;
}

// "B1", "B2", ... in the order the states were entered.
inline QStringList names(const QList<WindowState>& states)
{
    QStringList list;
    for (const WindowState& s : states)
        list << s.state.left(2);
    return list;
}

// A status text of the layout file around its filled-in words.
inline QString status_text(const QString& inner)
{
    return QString("<span style=\"color:#000000; font-size:9pt\">%1</span>").arg(inner);
}
