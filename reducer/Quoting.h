// File names as the programs' messages show them: quoted for a shell, as GNU
// ls and the coreutils quote them (their "shell-escape" style), so that a
// name can never break a message into lines or pass for a piece of one.

#ifndef VERBAMILL_REDUCER_QUOTING_H_
#define VERBAMILL_REDUCER_QUOTING_H_

#include <string>
#include <string_view>

// When shell_quoted puts quotes around a name that needs none.
enum class Quoting {
  kAlways,      // 'x': where a message names a file within its text
  kWhenNeeded,  // x: where the name stands on its own ("x: reason", a banner)
};

// name as a shell reads it back: unchanged (kWhenNeeded) when it is not
// empty and holds only characters no shell treats specially; else within
// single quotes, a single quote written '\'' (or the whole name within
// double quotes when that is all it needs), and every byte that is not a
// printable character of the current locale (LC_CTYPE) written as $'\n' or
// $'\303' in the midst of them. The result holds no control character.
std::string shell_quoted(std::string_view name, Quoting when = Quoting::kAlways);

#endif  // VERBAMILL_REDUCER_QUOTING_H_
