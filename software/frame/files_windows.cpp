#include "frame/files.h"
#include "frame/files_platform.h"

#include <QDir>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

namespace Files {

namespace {

QString system_words(DWORD error)
{
    return qt_error_string(static_cast<int>(error));
}

std::wstring wide(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// The SID of the user this process runs as, in its string form ("S-1-5-21-...").
QString user_sid(QString *why)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        *why = system_words(::GetLastError());
        return QString();
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size ? size : 1]);
    QString sid;
    if (::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
        LPWSTR text = nullptr;
        if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.get())->User.Sid, &text)) {
            sid = QString::fromWCharArray(text);
            ::LocalFree(text);
        }
    }
    if (sid.isEmpty())
        *why = system_words(::GetLastError());
    ::CloseHandle(token);
    return sid;
}

} // namespace

// Qt makes no runtime directory of its own on Windows.
QString qt_runtime_fallback()
{
    return QString();
}

// The pages stay: Windows trims a process's working set by itself.
void release_program_pages(const void *, qint64)
{
}

// Windows has no such mount option. A policy that forbids programs in the
// folder shows when the carried dfu-util is started, with the system's reason.
bool mounted_noexec(const QString &)
{
    return false;
}

namespace platform {

// The user's temporary folder as GetTempPath finds it (TMP, then TEMP, then
// the profile folder), then the profile's own Temp folder.
std::vector<Candidate> candidates()
{
    std::vector<Candidate> all;
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    const QString temp = length > 0 && length <= MAX_PATH
                             ? QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(length)))
                             : QString();
    const QString what = !qEnvironmentVariableIsEmpty("TMP")    ? QStringLiteral("TMP")
                         : !qEnvironmentVariableIsEmpty("TEMP") ? QStringLiteral("TEMP")
                                                                : QStringLiteral("the user's temporary folder");
    all.push_back({what, temp.isEmpty() ? temp : QDir::cleanPath(temp), false});
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    all.push_back({QStringLiteral("%LOCALAPPDATA%\\Temp"),
                   local.isEmpty() ? QString() : QDir::fromNativeSeparators(local) + QStringLiteral("/Temp"),
                   false});
    return all;
}

QString make_directory(const QString &path)
{
    if (!::CreateDirectoryW(wide(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return system_words(::GetLastError());
    return QString();
}

// Windows keeps no write bit for a folder: its access list decides, and
// only trying tells.
QString not_writable_reason(const QString &dir)
{
    const QString probe = QStringLiteral("%1/lumetra-probe-%2-%3")
                              .arg(dir)
                              .arg(::GetCurrentProcessId())
                              .arg(::GetTickCount64());
    if (!::CreateDirectoryW(wide(probe).c_str(), nullptr))
        return system_words(::GetLastError());
    ::RemoveDirectoryW(wide(probe).c_str());
    return QString();
}

QString root_text()
{
    return QStringLiteral("a drive root");
}

// A folder made in a shared TMP (C:\Temp) would inherit that folder's access
// list: this one is the user's alone, and what is made in it inherits that.
QString make_private(const QString &dir)
{
    QString why;
    const QString sid = user_sid(&why);
    if (sid.isEmpty())
        return why;
    const std::wstring sddl = QStringLiteral("D:P(A;OICI;FA;;;%1)").arg(sid).toStdWString();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr))
        return system_words(::GetLastError());
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    std::wstring name = wide(dir);
    const DWORD rc = ::SetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, acl, nullptr);
    ::LocalFree(descriptor);
    return rc == ERROR_SUCCESS ? QString() : system_words(rc);
}

QString temp_variable()
{
    return QStringLiteral("TMP");
}

QString temp_variable_example()
{
    return QStringLiteral("mkdir \"%USERPROFILE%\\tmp\" & set \"TMP=%USERPROFILE%\\tmp\" & lumetra-upgrade");
}

} // namespace platform

} // namespace Files
