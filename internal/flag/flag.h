// FlagSet: the command-line option parser.
//
// It implements this grammar and these messages:
//   - an option is written "-name" or "--name", its value either as "-name=value" or as the
//     next argument ("-name value"); a later occurrence of an option overrides an earlier one;
//   - parsing stops at "--" (which is consumed) or at the first argument that does not begin
//     with a dash or is a lone "-"; the remaining arguments are left in Args();
//   - "-h" and "-help" (one or two dashes, when not defined as options) print the usage text;
//   - errors print one line, then the usage text:
//       "flag provided but not defined: -NAME"
//       "invalid value \"VALUE\" for flag -NAME: parse error"   (or "value out of range")
//       "flag needs an argument: -NAME"
//       "bad flag syntax: ARGUMENT"       (three dashes, or a name beginning with "=")
//     where VALUE is written by Quote();
//   - int options take a signed 64-bit integer in decimal, or behind the prefixes "0x", "0o"
//     (or a bare leading "0") and "0b" in either letter case, with an optional sign and "_"
//     between digits (ParseInt64);
//   - the usage text is "Usage of PROGRAM:\n" and, per option in alphabetical order,
//     "  -NAME TYPE\n    \tUSAGE (default DEFAULT)\n"; the type word is "string" or "int", a
//     string default is quoted, and an empty or zero default is left out.
//
// A FlagSet is built and parsed by one thread; the value pointers it hands out stay valid as
// long as the FlagSet lives.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::flag {

enum class ParseKind {
  kOk,     // every option was good
  kHelp,   // the usage text was asked for and printed
  kError,  // a bad command line: the error line and the usage text were printed
};

struct ParseOutcome {
  ParseKind kind = ParseKind::kOk;
  // For kError: the error line, without its newline.
  std::string message;

  // The process exit status that goes with the outcome: 0 for kHelp, 2 for kError (and 0 for
  // kOk, which is not meant to end the process).
  int ExitStatus() const { return kind == ParseKind::kError ? 2 : 0; }
};

class FlagSet {
 public:
  // `program` is the invocation name printed in the usage text (argv[0] as given).
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define an option. Names must be unique and must not be empty; defining a name twice aborts
  // the process (a programming error). The returned pointer holds the default until Parse sets
  // it.
  std::string* String(std::string name, std::string default_value, std::string usage);
  int64_t* Int64(std::string name, int64_t default_value, std::string usage);

  // Where messages and the usage text go; by default, standard error.
  void SetOutput(std::function<void(std::string_view)> output);

  // Parses `args` (the command line without the program name). Stops at the first error.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // The arguments that remain after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // The usage text, as Parse prints it.
  std::string Usage() const;

 private:
  enum class Type { kString, kInt64 };
  struct Option {
    Type type;
    std::string usage;
    std::string default_text;  // the default as it was given, in decimal for ints
    std::unique_ptr<std::string> string_value;
    std::unique_ptr<int64_t> int_value;
  };

  Option& Define(std::string name, Type type, std::string usage);
  ParseOutcome Fail(std::string message);
  void Write(std::string_view text);

  std::string program_;
  std::map<std::string, Option, std::less<>> options_;  // sorted by name, as Usage lists them
  std::function<void(std::string_view)> output_;
  std::vector<std::string> rest_;
};

// Result of ParseInt64.
enum class IntError { kNone, kSyntax, kRange };

// Parses a signed 64-bit integer in the syntax of int options (see the top of this file).
IntError ParseInt64(std::string_view text, int64_t* out);

// Writes `value` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, "\xHH"
// for other control bytes, DEL and bytes that are not valid UTF-8, "\uHHHH" or "\UHHHHHHHH"
// for code points that do not print (C1 controls, format characters, separators other than
// the space, private use, non-characters); every other character as it is.
std::string Quote(std::string_view value);

}  // namespace tolvane::flag
