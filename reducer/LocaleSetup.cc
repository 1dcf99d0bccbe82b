// Locale set-up from the environment, with a warning for a missing locale.

#include "LocaleSetup.h"

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "FileIo.h"
#include "WorkFiles.h"

namespace {

// Tries all categories in one setlocale call and, only when that fails, sets those in the table
// one by one, gathering the names refused into a single warning line.
struct Category {
  int id;
  const char *env;
};

constexpr Category kCategories[] = {
    {LC_CTYPE, "LC_CTYPE"},     {LC_COLLATE, "LC_COLLATE"}, {LC_MESSAGES, "LC_MESSAGES"},
    {LC_NUMERIC, "LC_NUMERIC"}, {LC_TIME, "LC_TIME"},       {LC_MONETARY, "LC_MONETARY"},
};

// The locale name the environment asks for category c, as setlocale reads it.
std::string requested(const Category &c) {
  // The first variable that is set and not empty wins, so an empty LC_ALL falls through to the
  // category's own variable.
  for (const char *var : {"LC_ALL", c.env, "LANG"}) {
    const char *const v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return "C";
}

}  // namespace

bool set_locale_from_environment(const char *program) {
  if (std::setlocale(LC_ALL, "") != nullptr) return true;
  std::string missing;
  for (const Category &c : kCategories) {
    if (std::setlocale(c.id, "") == nullptr) {
      const std::string name = requested(c);
      // The quotes are part of the search: with 'en_US.UTF-8' listed, 'en_US' still counts as new,
      // while a repeated name is added once.
      if (missing.find("'" + name + "'") == std::string::npos) {
        missing += (missing.empty() ? "'" : ", '") + name + "'";
      }
    }
  }
  // A null locale only queries; asked after the loop, it gives the collation as the loop left it.
  const char *const now = std::setlocale(LC_COLLATE, nullptr);
  const std::string line = std::string(program) + ": warning: locale " + missing +
                           " is not available; using '" + (now != nullptr ? now : "C") + "'\n";
  workfiles::write_full(STDERR_FILENO, line.data(), line.size());
  return false;
}
