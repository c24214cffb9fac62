/*
 * Turns the command line into either parsed arguments or a usage error naming the form. The first
 * argument picks the form, and the forms that take paths have helpers that start reading behind
 * it. Options are read up to the first argument that is not one, and whatever follows is a path,
 * even if it begins with a dash.
 */
#include "arguments.h"

#include "text.h"

namespace slotfit {
namespace {

// A lone "-" is not an option, so it counts as a path.
bool looksLikeOption(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

ParsedArguments formWithoutPrompts(Arguments::Form form, const std::vector<std::string_view>& args) {
  const ParsedArguments usage{std::nullopt, UsageError{form, {}}};
  Arguments parsed;
  parsed.form = form;
  size_t i = 1;
  for (; i < args.size() && looksLikeOption(args[i]); ++i) {
    const std::string_view option = args[i];
    if (option == "--") {
      ++i;
      break;
    }
    // With --check, --json matches no branch here and ends as a usage error.
    if (option == "--json" && form == Arguments::Form::Report) {
      parsed.json = true;
    } else if (option == "--key-file") {
      // The next argument is taken as the value whatever it looks like, so in "--key-file -- x"
      // the key file is "--" and x is the path.
      if (parsed.keyFile || i + 1 >= args.size()) return usage;
      parsed.keyFile = std::string(args[++i]);
    } else {
      return usage;
    }
  }
  for (; i < args.size(); ++i) parsed.paths.emplace_back(args[i]);
  if (parsed.paths.empty()) return usage;
  return {std::move(parsed), std::nullopt};
}

// --alloc-size's value: 0 (the suggested width) or at least 2.
std::optional<int64_t> allocSizeValue(std::string_view text) {
  std::optional<int64_t> value = parseInt64(text);
  if (!value || (*value != 0 && *value < 2)) return std::nullopt;
  return value;
}

// --fit [--alloc-size N | --tightest] [--dry-run] [--json] [--] PATH...
ParsedArguments fitForm(const std::vector<std::string_view>& args) {
  const ParsedArguments usage{std::nullopt, UsageError{Arguments::Form::Fit, {}}};
  Arguments parsed;
  parsed.form = Arguments::Form::Fit;
  bool widthGiven = false;
  size_t i = 1;
  for (; i < args.size() && looksLikeOption(args[i]); ++i) {
    const std::string_view option = args[i];
    if (option == "--") {
      ++i;
      break;
    }
    constexpr std::string_view kAllocSize = "--alloc-size";
    if (option == "--json") {
      parsed.json = true;
    } else if (option == "--dry-run") {
      parsed.dryRun = true;
    } else if (option == "--tightest" || option.substr(0, kAllocSize.size()) == kAllocSize) {
      // One flag covers both ways to set the width, so --tightest with --alloc-size is refused,
      // and so is either one given twice.
      if (widthGiven) return usage;
      widthGiven = true;
      if (option == "--tightest") {
        parsed.tightest = true;
        continue;
      }
      std::optional<std::string_view> text;
      if (option == kAllocSize) {
        if (i + 1 < args.size()) text = args[++i];
      } else if (option[kAllocSize.size()] == '=') {
        // "--alloc-size=64" gives "64". The index is in range because the option has the prefix
        // but is not equal to it, and a longer word such as "--alloc-sizes" is a usage error.
        text = option.substr(kAllocSize.size() + 1);
      } else {
        return usage;
      }
      if (!text) return usage;
      std::optional<int64_t> value = allocSizeValue(*text);
      // A value that was given but is unusable, such as 1, is quoted in a message of its own. A
      // missing value gets the plain usage error.
      if (!value) return {std::nullopt, UsageError{Arguments::Form::Fit, "slotfit: invalid allocSize: " + quote(*text)}};
      parsed.allocSize = *value;
    } else {
      return usage;
    }
  }
  for (; i < args.size(); ++i) parsed.paths.emplace_back(args[i]);
  if (parsed.paths.empty()) return usage;
  return {std::move(parsed), std::nullopt};
}

// --restore [--] FILE: exactly one store file.
ParsedArguments restoreForm(const std::vector<std::string_view>& args) {
  size_t first = args.size() > 1 && args[1] == "--" ? 2 : 1;
  // "--restore -- -x" restores the file "-x", while "--restore -x" is refused. The size test comes
  // first, so args[1] is read only when it exists.
  if (args.size() != first + 1 || (first == 1 && looksLikeOption(args[1]))) {
    return {std::nullopt, UsageError{Arguments::Form::Restore, {}}};
  }
  Arguments parsed;
  parsed.form = Arguments::Form::Restore;
  parsed.paths.emplace_back(args[first]);
  return {std::move(parsed), std::nullopt};
}

}  // namespace

ParsedArguments parseArguments(const std::vector<std::string_view>& args) {
  Arguments parsed;
  if (args.empty()) return {parsed, std::nullopt};
  const std::string_view first = args[0];
  if (first == "-h" || first == "--help") {
    parsed.form = Arguments::Form::Help;
  } else if (first == "--version") {
    parsed.form = Arguments::Form::Version;
  } else if (first == "--report") {
    return formWithoutPrompts(Arguments::Form::Report, args);
  } else if (first == "--check") {
    return formWithoutPrompts(Arguments::Form::Check, args);
  } else if (first == "--fit") {
    return fitForm(args);
  } else if (first == "--restore") {
    return restoreForm(args);
  } else {
    parsed.form = Arguments::Form::Dialogue;
    // An unknown option lands here as well and is taken as a directory name.
    parsed.directory = std::string(first);
  }
  return {parsed, std::nullopt};
}

}  // namespace slotfit
