// Writes the bash completion of VerbamillChain or VerbamillMPI at build
// time: the template completion.bash.in with the program's options, and
// what each option's value is, filled in from the option table of the
// command line (OptionTable.h).
//
//   completion_gen chain|mpi TEMPLATE OUTPUT

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CommandLine.h"
#include "OptionTable.h"
#include "TopWords.h"
#include "WorkFiles.h"

namespace {

constexpr const char kTool[] = "completion_gen";

// The generated lines are wrapped before this column, as the sources are.
constexpr std::size_t kWrapColumn = 96;

// Where the list of options starts after the function's name, on the line
// "<function>_options='".
constexpr std::size_t kOptionsAt = sizeof "_options='" - 1;

// What a program's completion says of it beyond what its options tell.
struct CompletedProgram {
  const char *id;  // as the command line of this tool names it
  Program program;
  const char *function;  // the completion function, and the prefix of its helpers
  const char *notes;     // comment lines for the head of the file, or ""
};

constexpr CompletedProgram kPrograms[] = {
    {"chain", Program::kChain, "_verbamill_chain", ""},
    {"mpi", Program::kMpi, "_verbamill_mpi",
     "#\n"
     "# VerbamillMPI is usually started as \"mpirun -n N VerbamillMPI ...\", and\n"
     "# bash completes a command line by its first word: this completes the\n"
     "# program's options where VerbamillMPI is the command itself; after mpirun,\n"
     "# bash's default completion (of file names) applies.\n"},
};

// The options program p offers: those of the table it takes, but for the
// second spellings the help leaves out.
std::vector<const OptionSpec *> offered_options(Program p) {
  std::vector<const OptionSpec *> options;
  for (const OptionSpec &o : kOptionTable) {
    if (option_for(o, program_mask(p)) && !o.hidden) options.push_back(&o);
  }
  return options;
}

// The names of o as the command line writes them: "-r", "--reducers".
std::vector<std::string> names_of(const OptionSpec &o) {
  std::vector<std::string> names;
  if (o.short_name != '\0') names.push_back(std::string("-") + o.short_name);
  names.push_back(std::string("--") + o.long_name);
  return names;
}

// words joined by sep.
std::string joined(const std::vector<std::string> &words, const std::string &sep) {
  std::string text;
  for (const std::string &word : words) text += (text.empty() ? "" : sep) + word;
  return text;
}

// words joined by sep, the first starting at column indent, and wrapped
// before kWrapColumn: line_break (which holds a newline) instead of sep
// where the next word would not fit.
std::string wrapped(const std::vector<std::string> &words, const std::string &sep,
                    const std::string &line_break, std::size_t indent) {
  std::string text;
  std::size_t column = indent;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      if (column + sep.size() + words[i].size() >= kWrapColumn) {
        text += line_break;
        column = line_break.size() - line_break.rfind('\n') - 1;
      } else {
        text += sep;
        column += sep.size();
      }
    }
    text += words[i];
    column += words[i].size();
  }
  return text;
}

// The words of a blank-separated list.
std::vector<std::string> words_of(const char *list) {
  std::vector<std::string> words;
  std::istringstream in(list != nullptr ? list : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A case pattern that matches ext in any case: "png" is "[pP][nN][gG]".
std::string any_case(const std::string &ext) {
  std::string pattern;
  for (const char c : ext) {
    const char upper = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    pattern += upper == c ? std::string(1, c) : std::string("[") + c + upper + "]";
  }
  return pattern;
}

// What the values case of an option runs: its commands, and a comment.
struct ValueAction {
  std::vector<std::string> commands;  // none: the option takes no value
  std::string comment;                // "": none
  bool operator==(const ValueAction &) const = default;
};

// The command that offers words: "COMPREPLY=($(compgen -W 'a b' -- "$cur"))".
std::string offer_words(const std::vector<std::string> &words) {
  return "COMPREPLY=($(compgen -W '" + joined(words, " ") + "' -- \"$cur\"))";
}

// What the values case of o runs, for completion function f.
ValueAction value_action(const OptionSpec &o, const std::string &f) {
  switch (o.value) {
    case OptionValue::kNone:
      return {};
    case OptionValue::kNumber:
      return {{}, "a number of the user's choice"};
    case OptionValue::kReducers: {
      std::vector<std::string> counts;
      for (int n = 1; n <= workfiles::kMaxReducers; ++n) counts.push_back(std::to_string(n));
      return {{offer_words(counts)}, ""};
    }
    case OptionValue::kListingFormat: {
      std::vector<std::string> formats;
      for (const ListingFormat format : kListingFormats) {
        formats.emplace_back(listing_format_name(format));
      }
      return {{offer_words(formats)}, ""};
    }
    case OptionValue::kChoice:
      return {{offer_words(words_of(o.choices))}, ""};
    case OptionValue::kFile:
      return {{f + "_files \"$cur\""}, ""};
    case OptionValue::kFileOrDash:
      return {{f + "_files \"$cur\"", "COMPREPLY+=($(compgen -W '-' -- \"$cur\"))"}, ""};
    case OptionValue::kDirectory:
      return {{"compopt -o filenames 2>/dev/null", "COMPREPLY=($(compgen -d -- \"$cur\"))"}, ""};
    case OptionValue::kChart: {
      std::string command = f + "_files \"$cur\"";
      for (const std::string &ext : words_of(o.choices)) command += " '" + any_case(ext) + "'";
      return {{command}, ""};
    }
  }
  return {};
}

// One case of the values function: "    pattern) commands ;;", or, when
// that does not fit on a line, the commands on lines of their own.
std::string value_case(const std::vector<std::string> &names, const ValueAction &action) {
  constexpr const char kIndent[] = "    ";
  constexpr const char kBodyIndent[] = "      ";
  const std::string pattern = kIndent + wrapped(names, " | ", " | \\\n      ", 4) + ")";
  const std::string comment = action.comment.empty() ? "" : "  # " + action.comment;
  std::string one_line = pattern;
  for (std::size_t i = 0; i < action.commands.size(); ++i) {
    one_line += (i == 0 ? " " : "; ") + action.commands[i];
  }
  one_line += " ;;" + comment;
  if (one_line.size() < kWrapColumn && pattern.find('\n') == std::string::npos) return one_line;
  std::string text = pattern + comment;
  for (const std::string &command : action.commands) {
    text += std::string("\n") + kBodyIndent + command;
  }
  return text + "\n" + kBodyIndent + ";;";
}

// The cases of the values function: the options whose values are offered
// alike share one, in the order of the table.
std::string value_cases(const std::vector<const OptionSpec *> &options, const std::string &f) {
  std::vector<std::pair<ValueAction, std::vector<std::string>>> cases;
  for (const OptionSpec *o : options) {
    const ValueAction action = value_action(*o, f);
    if (action == ValueAction{}) continue;
    auto same = cases.begin();
    while (same != cases.end() && !(same->first == action)) ++same;
    if (same == cases.end()) {
      cases.emplace_back(action, std::vector<std::string>{});
      same = std::prev(cases.end());
    }
    for (const std::string &name : names_of(*o)) same->second.push_back(name);
  }
  std::string text;
  for (const auto &[action, names] : cases) {
    if (!text.empty()) text += "\n";
    text += value_case(names, action);
  }
  return text;
}

// The options that take the next word as their value (those whose value
// may be left out take it only after '=').
std::string next_word_options(const std::vector<const OptionSpec *> &options) {
  std::vector<std::string> names;
  for (const OptionSpec *o : options) {
    if (o->has_arg != required_argument) continue;
    for (const std::string &name : names_of(*o)) names.push_back(name);
  }
  return wrapped(names, " | ", " | \\\n      ", 4);
}

// The options as a word starting with "-" offers them: a long option that
// the help writes with its value after '=' ends in '='; the list starts at
// column.
std::string option_words(const std::vector<const OptionSpec *> &options, std::size_t column) {
  std::vector<std::string> words;
  for (const OptionSpec *o : options) {
    std::vector<std::string> names = names_of(*o);
    if (o->joined) names.back() += "=";
    for (std::string &name : names) words.push_back(std::move(name));
  }
  return wrapped(words, " ", "\n  ", column);
}

// The options whose values are of the given kinds, each by its shortest
// name: "-r", "--format".
std::vector<std::string> options_of_kinds(const std::vector<const OptionSpec *> &options,
                                          std::initializer_list<OptionValue> kinds) {
  std::vector<std::string> names;
  for (const OptionSpec *o : options) {
    for (const OptionValue kind : kinds) {
      if (o->value == kind) names.push_back(names_of(*o).front());
    }
  }
  return names;
}

// The head of the file: what it completes, as comment lines.
std::string about(const CompletedProgram &c, const std::vector<const OptionSpec *> &options) {
  constexpr std::size_t kCommentColumn = 78;
  std::vector<std::string> files = {"inputs"};
  for (std::string &name : options_of_kinds(
           options, {OptionValue::kFile, OptionValue::kFileOrDash, OptionValue::kChart})) {
    files.push_back(std::move(name));
  }
  const std::string text =
      std::string("bash completion for ") + program_name(c.program) +
      ": its options, the values of the options that take a fixed set (" +
      joined(options_of_kinds(options, {OptionValue::kReducers, OptionValue::kListingFormat,
                                        OptionValue::kChoice}),
             ", ") +
      ") and file names for the FILE arguments (" + joined(files, ", ") +
      "). Works with and without the bash-completion package.";
  std::string lines;
  std::string line = "#";
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    if (line.size() + 1 + word.size() > kCommentColumn) {
      lines += line + "\n";
      line = "#";
    }
    line += " " + word;
  }
  return lines + line;
}

// text with every "@key@" replaced by value.
void fill(std::string *text, const std::string &key, const std::string &value) {
  const std::string mark = "@" + key + "@";
  for (std::size_t at = text->find(mark); at != std::string::npos;
       at = text->find(mark, at + value.size())) {
    text->replace(at, mark.size(), value);
  }
}

// The completion of c from template text.
std::string completion(const CompletedProgram &c, std::string text) {
  const std::vector<const OptionSpec *> options = offered_options(c.program);
  fill(&text, "ABOUT", about(c, options));
  fill(&text, "NOTES", c.notes);
  fill(&text, "OPTIONS", option_words(options, std::string(c.function).size() + kOptionsAt));
  fill(&text, "VALUE_CASES", value_cases(options, c.function));
  fill(&text, "NEXT_WORD_OPTIONS", next_word_options(options));
  fill(&text, "FUNCTION", c.function);
  fill(&text, "PROGRAM", program_name(c.program));
  return text;
}

int fail(const std::string &what) {
  std::fprintf(stderr, "%s: %s\n", kTool, what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) return fail("usage: completion_gen chain|mpi TEMPLATE OUTPUT");
  const CompletedProgram *program = nullptr;
  for (const CompletedProgram &c : kPrograms) {
    if (std::strcmp(argv[1], c.id) == 0) program = &c;
  }
  if (program == nullptr) return fail(std::string("unknown program '") + argv[1] + "'");

  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream text;
  if (in.is_open()) text << in.rdbuf();
  if (!in.is_open() || in.bad()) {
    return fail(std::string("cannot read ") + argv[2] + ": " + std::strerror(errno));
  }

  // Written beside the output and renamed onto it, so that a failed run
  // leaves no partial file that the build would take as up to date.
  const std::string temp = std::string(argv[3]) + ".tmp";
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out << completion(*program, text.str());
  out.close();
  if (!out) {
    const std::string why = std::strerror(errno);
    std::remove(temp.c_str());
    return fail("cannot write " + temp + ": " + why);
  }
  if (std::rename(temp.c_str(), argv[3]) != 0) {
    const std::string why = std::strerror(errno);
    std::remove(temp.c_str());
    return fail("cannot rename " + temp + " to " + argv[3] + ": " + why);
  }
  return 0;
}
