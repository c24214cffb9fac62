/*
 * Turns the argument words into either a filled Arguments or a UsageError, with exactly one of the
 * two set in what parseArguments returns. parseArguments peels off a leading colour choice, then
 * picks a form by the next word and hands the remaining words to formWithoutPrompts or
 * restoreForm. Both loop over an OptionReader, which holds the position in the words and the
 * result being built, and take what is left as paths once next() gives nothing. Nothing is printed
 * and no path is opened here; problems travel back as text in the error.
 */
#include "arguments.h"

#include "text.h"

namespace slotfit {
namespace {

using Form = Arguments::Form;

// A lone "-" is too short to count, so it ends the options and is taken as a path.
bool looksLikeOption(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

constexpr std::string_view kColourOption = "--color";

std::optional<ColourChoice> colourChoice(std::string_view when) {
  if (when == "auto") return ColourChoice::Auto;
  if (when == "always") return ColourChoice::Always;
  if (when == "never") return ColourChoice::Never;
  return std::nullopt;
}

// An option split at its first "=": "--key-file=k" is --key-file with k.
struct OptionWord {
  std::string_view name;
  std::optional<std::string_view> value;
};

// Only words starting with "--" are split, so "-x=1" stays whole. "--key-file=k=1" gives the name
// "--key-file" and the value "k=1", while "--key-file=" gives an empty value, which differs from
// having none. The views point into the argument itself.
OptionWord splitOption(std::string_view arg) {
  const size_t eq = arg.find('=');
  if (arg.substr(0, 2) != "--" || eq == std::string_view::npos) return {arg, std::nullopt};
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

std::string unknownOption(std::string_view arg) { return concat("slotfit: unknown option ", printableName(arg)); }

std::string badColour() { return "slotfit: --color takes =auto, =always or =never"; }

// Walks the options of one form, handing each to the form's own rules.
class OptionReader {
 public:
  OptionReader(Form form, const std::vector<std::string_view>& args, size_t first, ColourChoice colour)
      : args_(args), i_(first) {
    parsed_.form = form;
    parsed_.colour = colour;
  }

  Arguments& parsed() { return parsed_; }
  std::optional<UsageError>& error() { return error_; }

  // Carries the form and the colour read so far, so the error can still be shown in the colour
  // asked for. An empty problem means that there is no line to print before the usage line.
  ParsedArguments usage(std::string problem = {}) {
    return {std::nullopt, UsageError{parsed_.form, std::move(problem), parsed_.colour}};
  }

  // The next option, or nothing once the options end ("--" is consumed).
  std::optional<OptionWord> next() {
    // A word that is not an option is left in place, so rest() starts with it. Only the "--" that
    // ends the options is stepped over; a second one is a path.
    if (i_ >= args_.size() || !looksLikeOption(args_[i_])) return std::nullopt;
    if (args_[i_] == "--") {
      ++i_;
      return std::nullopt;
    }
    // Kept whole because an unknown option is reported as typed, with its "=" and value, while
    // OptionWord has them apart.
    current_ = args_[i_++];
    return splitOption(current_);
  }

  std::string_view current() const { return current_; }

  // The value of the option just read: after its "=" or the next argument;
  // nothing when it has none (an empty value after "=" counts as none).
  std::optional<std::string_view> valueOf(const OptionWord& option) {
    if (option.value) return option.value->empty() ? std::nullopt : option.value;
    if (i_ >= args_.size()) return std::nullopt;
    // The next word is taken whatever it looks like: in "--key-file --json" the file is named
    // "--json".
    return args_[i_++];
  }

  // --color=WHEN; false when the option is not --color.
  bool takeColour(const OptionWord& option) {
    if (option.name != kColourOption) return false;
    // The value must follow "=", so a bare "--color" is an error and the word after it is not
    // consumed.
    std::optional<ColourChoice> when = option.value ? colourChoice(*option.value) : std::nullopt;
    if (!when) {
      error_ = UsageError{parsed_.form, badColour(), parsed_.colour};
    } else {
      parsed_.colour = *when;
    }
    // True means only that the option was recognised; the caller must look at error() before going
    // on.
    return true;
  }

  std::vector<std::string> rest() {
    std::vector<std::string> paths;
    for (; i_ < args_.size(); ++i_) paths.emplace_back(args_[i_]);
    return paths;
  }

 private:
  // A reference, so the words must outlive the reader.
  const std::vector<std::string_view>& args_;
  size_t i_;
  std::string_view current_;
  Arguments parsed_;
  std::optional<UsageError> error_;
};

// --alloc-size's value: 0 (the suggested width) or at least 2.
std::optional<int64_t> allocSizeValue(std::string_view text) {
  std::optional<int64_t> value = parseInt64(text);
  if (!value || (*value != 0 && *value < 2)) return std::nullopt;
  return value;
}

// --fit's own options: --dry-run and one of --tightest and --alloc-size N.
// False when `option` is none of them; a second width or a bad value sets
// the reader's error.
bool takeFitOption(OptionReader& reader, const OptionWord& option, bool& widthGiven) {
  Arguments& parsed = reader.parsed();
  // With "=" only --alloc-size is accepted, so "--dry-run=1" is not recognised here and ends up as
  // an unknown option.
  if (option.value ? option.name != "--alloc-size"
                   : option.name != "--dry-run" && option.name != "--tightest" && option.name != "--alloc-size") {
    return false;
  }
  if (option.name == "--dry-run") {
    parsed.dryRun = true;
    return true;
  }
  // The flag lives in the caller because allocSize cannot tell: "--alloc-size 0" leaves it at its
  // default, yet a second width after it must still be refused.
  if (widthGiven) {
    reader.error() = reader.usage().usageError;
    return true;
  }
  widthGiven = true;
  if (option.name == "--tightest") {
    parsed.tightest = true;
    return true;
  }
  std::optional<std::string_view> text = reader.valueOf(option);
  std::optional<int64_t> value = text ? allocSizeValue(*text) : std::nullopt;
  if (!value) {
    // A missing value gives a bare usage error; a value that was given but is refused is quoted in
    // the problem.
    reader.error() = reader.usage(text ? "slotfit: invalid allocSize: " + quote(*text) : std::string()).usageError;
  } else {
    parsed.allocSize = *value;
  }
  return true;
}

ParsedArguments formWithoutPrompts(Form form, const std::vector<std::string_view>& args, size_t first,
                                   ColourChoice colour) {
  OptionReader reader(form, args, first, colour);
  Arguments& parsed = reader.parsed();
  bool widthGiven = false;
  while (std::optional<OptionWord> option = reader.next()) {
    // The colour is tried first, and the --fit options only for that form. Either call may have
    // recognised an option and still failed, hence the error check inside.
    if (reader.takeColour(*option) || (form == Form::Fit && takeFitOption(reader, *option, widthGiven))) {
      if (reader.error()) return {std::nullopt, reader.error()};
    } else if (option->name == "--json" && !option->value && (form == Form::Report || form == Form::Fit)) {
      parsed.json = true;
    } else if (option->name == "--key-file" && form != Form::Fit) {
      std::optional<std::string_view> file = reader.valueOf(*option);
      // A repeated --key-file is refused even when both name the same file.
      if (parsed.keyFile || !file) return reader.usage();
      parsed.keyFile = std::string(*file);
    } else {
      return reader.usage(unknownOption(reader.current()));
    }
  }
  parsed.paths = reader.rest();
  if (parsed.paths.empty()) return reader.usage();
  // Moves the result out of the reader, which is not used afterwards.
  return {std::move(parsed), std::nullopt};
}

// --restore [--color=WHEN] [--] FILE: exactly one store file.
ParsedArguments restoreForm(const std::vector<std::string_view>& args, size_t first, ColourChoice colour) {
  OptionReader reader(Form::Restore, args, first, colour);
  while (std::optional<OptionWord> option = reader.next()) {
    if (!reader.takeColour(*option)) return reader.usage(unknownOption(reader.current()));
    if (reader.error()) return {std::nullopt, reader.error()};
  }
  Arguments& parsed = reader.parsed();
  parsed.paths = reader.rest();
  if (parsed.paths.size() != 1) return reader.usage();
  return {std::move(parsed), std::nullopt};
}

}  // namespace

ParsedArguments parseArguments(const std::vector<std::string_view>& args) {
  Arguments parsed;
  size_t first = 0;
  // A bare "--color" has no value and falls through to be the dialogue's directory.
  if (!args.empty() && splitOption(args[0]).name == kColourOption && splitOption(args[0]).value) {
    std::optional<ColourChoice> when = colourChoice(*splitOption(args[0]).value);
    if (!when) return {std::nullopt, UsageError{Form::Usage, badColour(), ColourChoice::Default}};
    parsed.colour = *when;
    first = 1;
  }
  // With nothing after the colour, the form stays Usage but the colour is kept.
  if (first >= args.size()) return {parsed, std::nullopt};
  const std::string_view word = args[first];
  if (word == "-h" || word == "--help") {
    parsed.form = Form::Help;
  } else if (word == "--version") {
    parsed.form = Form::Version;
  } else if (word == "--report") {
    return formWithoutPrompts(Form::Report, args, first + 1, parsed.colour);
  } else if (word == "--check") {
    return formWithoutPrompts(Form::Check, args, first + 1, parsed.colour);
  } else if (word == "--fit") {
    return formWithoutPrompts(Form::Fit, args, first + 1, parsed.colour);
  } else if (word == "--restore") {
    return restoreForm(args, first + 1, parsed.colour);
  } else {
    parsed.form = Form::Dialogue;
    parsed.directory = std::string(word);
  }
  return {parsed, std::nullopt};
}

}  // namespace slotfit
