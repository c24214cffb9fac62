#include "arguments.h"

namespace slotfit {
namespace {

bool looksLikeOption(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

ParsedArguments formWithoutPrompts(Arguments::Form form, const std::vector<std::string_view>& args) {
  const ParsedArguments usage{std::nullopt, UsageError{form}};
  Arguments parsed;
  parsed.form = form;
  size_t i = 1;
  for (; i < args.size() && looksLikeOption(args[i]); ++i) {
    const std::string_view option = args[i];
    if (option == "--") {
      ++i;
      break;
    }
    if (option == "--json" && form == Arguments::Form::Report) {
      parsed.json = true;
    } else if (option == "--key-file") {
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

// --restore [--] FILE: exactly one store file.
ParsedArguments restoreForm(const std::vector<std::string_view>& args) {
  size_t first = args.size() > 1 && args[1] == "--" ? 2 : 1;
  if (args.size() != first + 1 || (first == 1 && looksLikeOption(args[1]))) {
    return {std::nullopt, UsageError{Arguments::Form::Restore}};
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
  } else if (first == "--restore") {
    return restoreForm(args);
  } else {
    parsed.form = Arguments::Form::Dialogue;
    parsed.directory = std::string(first);
  }
  return {parsed, std::nullopt};
}

}  // namespace slotfit
