#pragma once
// Parts of the state machine's interface that not every build of it has yet;
// the front end (and its tests) use them where they exist.

#include <type_traits>

namespace cli {

template <class T, class = void> struct has_upgrade_failed : std::false_type {};
template <class T>
struct has_upgrade_failed<T, std::void_t<decltype(&T::sig_UpgradeFailed)>> : std::true_type {};

template <class T, class = void> struct has_progress : std::false_type {};
template <class T> struct has_progress<T, std::void_t<decltype(&T::sig_Progress)>> : std::true_type {};

} // namespace cli
