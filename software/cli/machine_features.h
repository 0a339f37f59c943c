#pragma once
// Parts of the state machine's interface that not every build of it has yet;
// the front end (and its tests) use them where they exist.

#include <QString>

#include <type_traits>

namespace cli {

template <class T, class = void> struct has_upgrade_failed : std::false_type {};
template <class T>
struct has_upgrade_failed<T, std::void_t<decltype(&T::sig_UpgradeFailed)>> : std::true_type {};

template <class T, class = void> struct has_progress : std::false_type {};
template <class T> struct has_progress<T, std::void_t<decltype(&T::sig_Progress)>> : std::true_type {};

} // namespace cli

namespace cli {

// The worker that picks its unit itself (SM_A::set_filter with a
// DFU::ScanFilter of serial and path) also tells how far a failed write got
// and reports dfu-util's progress.
template <class T, class = void> struct has_set_filter : std::false_type {};
template <class T> struct has_set_filter<T, std::void_t<decltype(&T::set_filter)>> : std::true_type {};

template <class M> struct filter_argument;
template <class C, class F> struct filter_argument<void (C::*)(const F &)> {
    using type = F;
};

// Hands the worker the unit to keep to, where it takes one; false where the
// front end must name the unit in the command table itself.
template <class A> bool set_worker_filter(A *worker, const QString &serial, const QString &path)
{
    if constexpr (has_set_filter<A>::value) {
        typename filter_argument<decltype(&A::set_filter)>::type filter;
        filter.serial = serial;
        filter.path = path;
        worker->set_filter(filter);
        return true;
    } else {
        (void)worker;
        (void)serial;
        (void)path;
        return false;
    }
}

} // namespace cli
