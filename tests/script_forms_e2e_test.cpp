// The forms without prompts end to end: --report (text and JSON), --check,
// --key-file, colour only where it belongs, and their usage errors.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../fuzz/utf8_oracle.h"
#include "e2e.h"
#include "json_value.h"
#include "text.h"

namespace slotfit::e2e {
namespace {

// These tests run the slotfit program in a temporary directory and compare its standard output,
// error output and exit status with exact expected values. The report tests run each store twice,
// as text and as JSON: reportLines turns the text into labelled values, jsonLines parses the JSON,
// and expectSameFigures compares the two figure by figure. Other tests use tables of arguments and
// expected results, several over the one fixture that writeStoreDirectory makes. The colour tests
// also start the program on a pseudo-terminal, since its colour choice depends on where the output
// goes.
const std::string kKey = "forms key";

// Bytes that are not well-formed UTF-8 become U+FFFD one by one, as --json
// writes them; the text report prints them as they are.
std::string withReplacements(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    char32_t cp;
    // A length of 0 means that no well-formed sequence starts here. One byte is then consumed and
    // replaced, so the loop moves forward on each pass. The name bad\xff\xfe.jsonl thus becomes
    // "bad", two U+FFFD and ".jsonl", and not one U+FFFD for the pair.
    size_t n = fuzz::wellFormedLength(s, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// The report's lines by label ("Total lines", "Ref schema keys", ...), each
// with the text after the label's colon and padding.
std::map<std::string, std::string> reportLines(const std::string& text) {
  // The map suits the report of a single store: a label that comes again overwrites the earlier
  // value. Output for several stores has to go through reportsOf first.
  std::map<std::string, std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // This line is taken before the split at the colon, so a path that itself contains a colon
    // stays whole. The prefix with its trailing space is 10 characters long, hence substr(10).
    if (line.rfind("Stats for ", 0) == 0) {
      lines["Stats for"] = line.substr(10);
      continue;
    }
    // Only the last word of the suggestion line is kept, whatever stands between the label and the
    // number.
    if (line.rfind("Suggested allocSize", 0) == 0) {
      lines["Suggested allocSize"] = line.substr(line.rfind(' ') + 1);
      continue;
    }
    size_t colon = line.find(':');
    // Lines without a colon carry no figure and are dropped. The split is at the first colon, so
    // later colons, as in a key name, stay in the value.
    if (colon == std::string::npos) continue;
    std::string label = line.substr(0, colon);
    label.erase(0, label.find_first_not_of(' '));
    std::string value = line.substr(colon + 1);
    // When the value is blank, find_first_not_of gives npos and the erase empties the string. A
    // label with nothing after it is therefore stored as "", which lineOrAbsent keeps apart from a
    // label that is not there.
    value.erase(0, value.find_first_not_of(' '));
    // These labels carry a count that changes from store to store, so it is moved out of the label
    // into the value to give a fixed map key. A label starting "Ref schema keys (2 " with the
    // value "[id n]" is stored under "Ref schema keys" as "2 [id n]", the form schemaText builds.
    if (label.rfind("Ref schema keys (", 0) == 0 || label.rfind("Diff schema keys (", 0) == 0) {
      std::string name = label.substr(0, label.find(" ("));
      std::string count = label.substr(label.find('(') + 1);
      lines[name] = count.substr(0, count.find(' ')) + " " + value;
      continue;
    }
    lines[label] = value;
  }
  return lines;
}

// Null becomes the same word that lineOrAbsent gives for a missing line. One string comparison
// thus covers both rules: equal numbers when the figure is shown, and null in the JSON when the
// text leaves it out.
std::string numberOrAbsent(const JsonValue& v) { return v.isNull() ? "absent" : std::to_string(v.number); }

std::string lineOrAbsent(const std::map<std::string, std::string>& lines, const std::string& label) {
  auto it = lines.find(label);
  return it == lines.end() ? "absent" : it->second;
}

// A schema as the text report lists it: its count, then its names in their
// printed form.
std::string schemaText(const JsonValue& schema) {
  // Two records with the keys id and n give "2 [id n]". This must stay in step with the form that
  // reportLines stores for the schema lines, as the two strings are compared directly.
  std::string keys = std::to_string(schema["records"].number) + " [";
  for (size_t i = 0; i < schema["keys"].array.size(); ++i) {
    keys.append(i ? " " : "").append(printableName(schema["keys"].array[i].string));
  }
  return keys + "]";
}

// Every figure of the JSON object against the line of the text report that
// shows it; figures the text leaves out must be null. The text prints the
// store's path in its printed form, the JSON object with U+FFFD for stray
// bytes.
void expectSameFigures(const std::string& text, const JsonValue& j, const std::string& path) {
  // The checks in this function are fatal only where ASSERT is used, and then they leave this
  // function alone: the calling test goes on with its next check.
  const std::map<std::string, std::string> t = reportLines(text);
  EXPECT_EQ(lineOrAbsent(t, "Stats for"), printableName(path));
  EXPECT_EQ(j["path"].string, withReplacements(path));
  EXPECT_EQ(numberOrAbsent(j["total_lines"]), lineOrAbsent(t, "Total lines"));
  EXPECT_EQ(numberOrAbsent(j["non_empty_lines"]), lineOrAbsent(t, "Non-empty lines"));
  EXPECT_EQ(numberOrAbsent(j["min_line_length"]), lineOrAbsent(t, "Min line length"));
  EXPECT_EQ(numberOrAbsent(j["max_line_length"]), lineOrAbsent(t, "Max line length"));
  // The suffix is added without a look at null, so this line must be present in the report of each
  // store compared, the empty store included.
  EXPECT_EQ(numberOrAbsent(j["max_data_length"]) + " (without trailing spaces)", lineOrAbsent(t, "Max data length"));
  // The list is rebuilt in the order of the JSON array, so the order is compared as well as the
  // figures. Lengths 8 and 10 seen twice and once give "8(2), 10(1)". An empty array gives "",
  // which matches a label with a blank value but not a missing label.
  std::string lengths;
  for (const JsonValue& e : j["line_lengths"].array) {
    lengths += (lengths.empty() ? "" : ", ") + std::to_string(e["length"].number) + "(" +
               std::to_string(e["count"].number) + ")";
  }
  EXPECT_EQ(lengths, lineOrAbsent(t, "Unique lengths"));
  EXPECT_EQ(j["encoded"].boolean ? "likely encoded (no { } around data)" : "looks like plain JSON",
            lineOrAbsent(t, "Encoded"));
  // The text has no yes or no for decryption; the presence of the "Decoded JSON" line is what
  // tells it.
  EXPECT_EQ(j["decrypted"].boolean, t.count("Decoded JSON") == 1);
  EXPECT_EQ(numberOrAbsent(j["json_objects"]), lineOrAbsent(t, "JSON objects"));
  EXPECT_EQ(numberOrAbsent(j["json_errors"]), lineOrAbsent(t, "JSON errors"));
  // The four field figures stand or fall together: if the minimum is null, the other three must be
  // null and the text must have no line for them.
  if (j["min_fields"].isNull()) {
    EXPECT_EQ(lineOrAbsent(t, "Fields per rec"), "absent");
    for (const char* m : {"max_fields", "field_counts_equal", "field_names_equal"}) EXPECT_TRUE(j[m].isNull()) << m;
  } else {
    EXPECT_EQ("min=" + std::to_string(j["min_fields"].number) + " max=" + std::to_string(j["max_fields"].number),
              lineOrAbsent(t, "Fields per rec"));
    EXPECT_EQ(j["field_counts_equal"].boolean ? "all equal" : "NOT equal", lineOrAbsent(t, "Field counts"));
    EXPECT_EQ(j["field_names_equal"].boolean ? "all equal" : "NOT equal", lineOrAbsent(t, "Field names"));
  }
  if (j["schemas_seen"].isNull()) {
    EXPECT_TRUE(j["schemas"].isNull());
    EXPECT_EQ(lineOrAbsent(t, "Schemas"), "absent");
  } else {
    const std::vector<JsonValue>& schemas = j["schemas"].array;
    // The seen count must equal the length of the array, and the array holds at most ten schemas.
    // For the store with twelve different schemas the count itself therefore stays within ten.
    EXPECT_EQ(static_cast<int64_t>(schemas.size()), j["schemas_seen"].number);
    EXPECT_LE(schemas.size(), 10u);
    // Only the first word of the text line is compared, as more words may follow the number. With
    // no space in the line, find gives npos and substr returns all of it.
    EXPECT_EQ(lineOrAbsent(t, "Schemas").substr(0, lineOrAbsent(t, "Schemas").find(' ')),
              std::to_string(j["schemas_seen"].number));
    // This has to be fatal, because schemas[0] is read next and would be out of bounds in an empty
    // array.
    ASSERT_FALSE(schemas.empty());
    EXPECT_EQ(schemaText(schemas[0]), lineOrAbsent(t, "Ref schema keys"));
    // The text shows just the first two schemas, as reference and difference. With a single schema
    // there is no difference line, so "absent" is expected.
    EXPECT_EQ(schemas.size() > 1 ? schemaText(schemas[1]) : "absent", lineOrAbsent(t, "Diff schema keys"));
  }
  EXPECT_EQ(numberOrAbsent(j["suggested_alloc_size"]), lineOrAbsent(t, "Suggested allocSize"));
  // The text report has no line for this figure, so it is checked against another one: the longest
  // data plus one byte for the line feed. A longest record of 16 bytes, such as {"id":2,"n":"b"},
  // gives 17.
  EXPECT_EQ(j["tightest_alloc_size"].number, j["max_data_length"].number + 1);
  EXPECT_TRUE(j["error"].isNull());
}

// The --json output: lines that are each well-formed UTF-8 and one JSON object.
std::vector<JsonValue> jsonLines(const std::string& out) {
  std::vector<JsonValue> values;
  // getline also accepts a last line without its line feed, so the final byte needs a check of its
  // own.
  EXPECT_TRUE(out.empty() || out.back() == '\n');
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(fuzz::wellFormed(line)) << line;
    // The checks here are EXPECT because the ASSERT macros need a function that returns void. A
    // line that does not parse is reported and left out of the result, so callers check the size
    // before they index into it.
    std::optional<JsonValue> v = parseJson(line);
    EXPECT_TRUE(v && v->kind == JsonValue::Kind::Object) << line;
    if (v) values.push_back(std::move(*v));
  }
  return values;
}

// The text report split into one text per store.
std::vector<std::string> reportsOf(const std::string& out) {
  std::vector<std::string> reports;
  // Each piece starts at the line feed before "Stats for" and runs to the one before the next
  // report, or to the end of the output. Anything ahead of the first match is dropped. Searching
  // from at + 1 keeps a piece from finding its own start again.
  for (size_t at = out.find("\nStats for "); at != std::string::npos;) {
    size_t next = out.find("\nStats for ", at + 1);
    reports.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return reports;
}

std::vector<std::string> withKeyFile(std::vector<std::string> args, const std::string& keyFile) {
  // The option goes right after the form word, so args must not be empty. An empty keyFile leaves
  // the arguments as they are, which lets one table hold cases with and without a key.
  if (!keyFile.empty()) args.insert(args.begin() + 1, {"--key-file", keyFile});
  return args;
}

TEST(ReportJson, FiguresEqualTheTextReport) {
  TempDir dir;
  dir.write("key", kKey + "\n");
  std::vector<std::string> sealed;
  // Odd records get a second field, so a run that decrypts them finds two schemas of two records
  // each and the difference line is tested too. Without the key the same store tests the null
  // figures.
  for (int i = 0; i < 4; ++i) {
    sealed.push_back(sealedText("{\"id\":" + std::to_string(i) + (i % 2 ? ",\"x\":1}" : "}"), kKey,
                                static_cast<unsigned char>(i + 1)));
  }
  std::vector<std::string> manySchemas;
  // Twelve records, each with a key name of its own, go past the limit of ten schemas that
  // expectSameFigures checks.
  for (int i = 0; i < 12; ++i) manySchemas.push_back("{\"k" + std::to_string(i) + "\":1}");
  struct Case {
    const char* name;
    std::string file;
    std::string content;
    // Names a file in the same directory, or is empty for a run without a key.
    std::string keyFile;
    // In the "vacant lines" case the empty record and the one of three spaces are padded to blank
    // slots, and the extra line feed adds an empty line: 3 in all. That last line is shorter than
    // a slot, so the store is not in slot order either.
    int64_t vacant;
    bool inSlotOrder;
  };
  // The order of the cases matters, as they share one directory: "encoded, wrong key" uses
  // plain.jsonl as its key file, which the first case has written by then.
  const std::vector<Case> cases = {
      {"plain", "plain.jsonl", paddedStore({"{\"id\":1}", "{\"id\":2,\"n\":\"b\"}", "{\"id\":3}"}, 30), "", 0,
       true},
      {"encoded, key", "enc.jsonl", paddedStore(sealed, 90), "key", 0, true},
      {"encoded, no key", "enc.jsonl", paddedStore(sealed, 90), "", 0, true},
      {"encoded, wrong key", "enc.jsonl", paddedStore(sealed, 90), "plain.jsonl", 0, true},
      {"empty", "empty.jsonl", "", "", 0, true},
      {"vacant lines", "vacant.jsonl", paddedStore({"{\"a\":1}", "", "{\"a\":2}", "   "}, 12) + "\n", "", 3, false},
      {"mixed widths", "mixed.jsonl", "{\"a\":1}   \n{\"a\":22}\n{\"a\":333}\n", "", 0, false},
      {"no final line feed", "nolf.jsonl", "{\"a\":1}\n{\"a\":2}", "", 0, false},
      {"more than ten schemas", "many.jsonl", paddedStore(manySchemas, 20), "", 0, true},
      {"record errors", "errors.jsonl", paddedStore({"{\"a\":1}", "{\"a\":}", "{\"a\":3}"}, 10), "", 0, true},
      {"names with control bytes", "ctl.jsonl",
       paddedStore({"{\"a\\u0001b\":1,\"t\\tx\":2,\"q\\\"\":3}", "{\"caf\xc3\xa9\":1}"}, 40), "", 0, true},
      {"path that is not UTF-8", "bad\xff\xfe.jsonl", paddedStore({"{\"id\":1}"}, 10), "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write(c.file, c.content);
    const std::string keyFile = c.keyFile.empty() ? "" : dir.at(c.keyFile);
    RunResult text = runSlotfit(withKeyFile({"--report", c.file}, keyFile), "", dir.path());
    RunResult json = runSlotfit(withKeyFile({"--report", "--json", c.file}, keyFile), "", dir.path());
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(text.err + json.err, "");
    std::vector<JsonValue> values = jsonLines(json.out);
    ASSERT_EQ(values.size(), 1u) << json.out;
    expectSameFigures(text.out, values[0], c.file);
    // The text report is not compared for the size, the vacant lines, the slot order and the
    // unfinished rewrite, so these are checked against the values stated in the case.
    EXPECT_EQ(values[0]["size_bytes"].number, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(values[0]["vacant_lines"].number, c.vacant);
    EXPECT_EQ(values[0]["in_slot_order"].boolean, c.inSlotOrder);
    EXPECT_FALSE(values[0]["unfinished_rewrite"].boolean);
  }
}

TEST(ReportJson, BundledSamplesEqualTheTextReport) {
  TempDir dir;
  std::filesystem::copy(std::string(SLOTFIT_SOURCE_DIR) + "/examples/stores", dir.at("stores"));
  dir.write("key", "sample-store-key\n");
  // With the key, the two stores that are not encoded are reported under --key-file as well, and
  // both forms must still agree on them.
  for (const std::string& keyFile : {std::string(), dir.at("key")}) {
    SCOPED_TRACE(keyFile.empty() ? "without key" : "with key");
    RunResult text = runSlotfit(withKeyFile({"--report", "stores"}, keyFile), "", dir.path());
    RunResult json = runSlotfit(withKeyFile({"--report", "--json", "stores"}, keyFile), "", dir.path());
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(json.status, 0);
    std::vector<std::string> reports = reportsOf(text.out);
    std::vector<JsonValue> values = jsonLines(json.out);
    ASSERT_EQ(reports.size(), 3u) << text.out;
    ASSERT_EQ(values.size(), 3u) << json.out;
    // The names are in the order in which the directory is reported. Text and JSON are matched by
    // position, so this order is part of what is tested.
    const char* names[] = {"encoded.jsonl", "events.jsonl", "orders.jsonl"};
    for (size_t i = 0; i < 3; ++i) expectSameFigures(reports[i], values[i], std::string("stores/") + names[i]);
    EXPECT_EQ(values[0]["decrypted"].boolean, !keyFile.empty());
  }
}

// --report prints for each store what the dialogue prints from the line feed
// before "Stats for" through the suggestion line.
TEST(Report, TextIsTheDialoguesReport) {
  TempDir dir;
  std::filesystem::copy(std::string(SLOTFIT_SOURCE_DIR) + "/examples/stores", dir.at("stores"));
  dir.write("key", "  sample-store-key \r\n");  // trimmed as a typed key is
  // The dialogue colours its output even when it goes to a file, while --report does not. Without
  // NO_COLOR the two texts could not be equal byte for byte.
  const auto noColor = [] { return ::setenv("NO_COLOR", "1", 1) == 0; };
  struct Case {
    std::string answers;
    std::string file;
    bool key;
  };
  // The first answer picks the store by its number in the list, counted from 1. The encoded store
  // then asks for a key, which a blank line declines. A blank answer to the width prompt leaves
  // the store as it is.
  for (const Case& c : std::vector<Case>{{"1\n\n", "encoded.jsonl", false},
                                         {"1\nsample-store-key\n\n", "encoded.jsonl", true},
                                         {"2\n\n", "events.jsonl", false},
                                         {"3\n\n", "orders.jsonl", false}}) {
    SCOPED_TRACE(c.answers);
    RunResult dialogue = runSlotfit({"stores"}, c.answers, dir.path(), noColor);
    const size_t from = dialogue.out.find("\nStats for");
    const size_t suggestion = dialogue.out.find("Suggested allocSize");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(suggestion, std::string::npos);
    // The piece ends just after the line feed that closes the suggestion line. Both positions must
    // have been found before this arithmetic, hence the two fatal checks above.
    const std::string expected = dialogue.out.substr(from, dialogue.out.find('\n', suggestion) + 1 - from);
    RunResult report = runSlotfit(withKeyFile({"--report", "stores/" + c.file}, c.key ? "key" : ""), "", dir.path());
    EXPECT_EQ(report.out, expected);
    EXPECT_EQ(report.err, "");
    EXPECT_EQ(report.status, 0);
  }
}

// A directory of stores beside a sub-directory named like one, a fifo and
// a file of another name.
void writeStoreDirectory(const TempDir& dir) {
  dir.mkdir("d/x.jsonl");
  dir.write("d/good.jsonl", paddedStore({"{\"id\":1}", "{\"id\":2}"}, 15));
  // The padded part is three slots of 15 + 1 bytes, 48 in all, and the last record adds 9 without
  // padding. The size of 57 is no multiple of 16, the line lengths are 15 and 8, and one slot is
  // blank: the three problems in kBadProblems.
  dir.write("d/bad.jsonl", paddedStore({"{\"id\":1}", "", "{\"id\":2}"}, 15) + "{\"id\":3}\n");
  // The record is malformed on purpose. A directory run must not pick the file up by its name,
  // while a run that names it directly must report the error.
  dir.write("d/notes.txt", "{\"a\":}\n");
  ASSERT_EQ(::mkfifo(dir.at("d/pipe.jsonl").c_str(), 0644), 0);
}

// The problems come in a fixed order, joined by "; ", and the plural stays even for a count of 1.
// A change to bad.jsonl in writeStoreDirectory has to be followed here.
const std::string kBadProblems = "2 line lengths; 1 vacant lines; size not a whole number of slots";

TEST(Check, StatusesAndLines) {
  TempDir dir;
  writeStoreDirectory(dir);
  dir.mkdir("e");
  dir.write("e/esc\x1b[2J.jsonl", "");
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    // 0 means that all was found in order, 1 that a problem was found, and 2 that something could
    // not be checked. 2 outranks 1: d/bad.jsonl together with a missing file ends with 2.
    int status;
  };
  const std::string missing = "Error: read file: open missing.jsonl: no such file or directory\n";
  const std::string fifo = "Error: read file: read d/pipe.jsonl: not a regular file\n";
  // Paths are handled in the order given, a path named twice is checked twice, and a missing one
  // does not stop those after it. Findings go to standard output and failures to read go to the
  // error output, so each is compared on its own.
  const std::vector<Case> cases = {
      {{"--check", "d/good.jsonl"}, "d/good.jsonl: ok\n", "", 0},
      // d/pipe.jsonl is a store that could not be checked; d/x.jsonl, a sub-directory, is skipped.
      {{"--check", "d"}, "d/bad.jsonl: " + kBadProblems + "\nd/good.jsonl: ok\n", fifo, 2},
      {{"--check", "--", "d/", "d/good.jsonl"},
       "d/bad.jsonl: " + kBadProblems + "\nd/good.jsonl: ok\nd/good.jsonl: ok\n", fifo, 2},
      {{"--check", "d/good.jsonl", "missing.jsonl", "d/good.jsonl"}, "d/good.jsonl: ok\nd/good.jsonl: ok\n", missing,
       2},
      {{"--check", "d/bad.jsonl", "missing.jsonl"}, "d/bad.jsonl: " + kBadProblems + "\n", missing, 2},
      {{"--check", "d/x.jsonl"}, "d/x.jsonl: no store files\n", "", 1},
      {{"--check", "d/pipe.jsonl"}, "", "Error: read file: read d/pipe.jsonl: not a regular file\n", 2},
      {{"--check", "d/notes.txt"}, "d/notes.txt: 1 record errors\n", "", 1},  // used whatever its name
      // A name that could drive the terminal is printed quoted.
      {{"--check", "e"}, "\"e/esc\\x1b[2J.jsonl\": ok\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runSlotfit(c.args, "", dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(Report, UnreadableStoresAmongGoodOnes) {
  TempDir dir;
  writeStoreDirectory(dir);
  RunResult text = runSlotfit({"--report", "d/good.jsonl", "missing.jsonl", "d"}, "", dir.path());
  // One report comes from the file named directly, and two from the directory d, which holds the
  // same file again and bad.jsonl.
  EXPECT_EQ(reportsOf(text.out).size(), 3u) << text.out;
  // The fifo named like a store in d is one that could not be read.
  EXPECT_EQ(text.err,
            "Error: read file: open missing.jsonl: no such file or directory\n"
            "Error: read file: read d/pipe.jsonl: not a regular file\n");
  EXPECT_EQ(text.status, 1);

  RunResult json = runSlotfit({"--report", "--json", "missing.jsonl", "d/good.jsonl"}, "", dir.path());
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "Error: read file: open missing.jsonl: no such file or directory\n");
  std::vector<JsonValue> values = jsonLines(json.out);
  // A store that cannot be read still gets its object, at its place in the argument order, so a
  // reader can match results to paths.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["path"].string, "missing.jsonl");
  EXPECT_EQ(values[0]["error"].string, "read file: open missing.jsonl: no such file or directory");
  // No figure may be given for a store that was not read: members besides the path and the error
  // may be there, but only as null.
  for (const JsonMember& member : values[0].members) {
    if (member.name != "path" && member.name != "error") {
      EXPECT_TRUE(member.value.isNull()) << member.name;
    }
  }
  EXPECT_EQ(values[1]["path"].string, "d/good.jsonl");
  EXPECT_TRUE(values[1]["error"].isNull());
  EXPECT_TRUE(values[1]["in_slot_order"].boolean);
}

TEST(Report, DirectoryThatCannotBeListed) {
  TempDir dir;
  writeStoreDirectory(dir);
  dir.mkdir("locked");
  dir.write("locked/a.jsonl", "{}\n");
  // The program runs without privileges here, because root can list a directory whatever its mode.
  // The temporary directory and the good store must then be open to other users, or the run would
  // fail for a reason that is not under test.
  dir.openToOthers();
  ASSERT_EQ(::chmod(dir.at("d").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.at("d/good.jsonl").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.at("locked").c_str(), 0311), 0);  // searchable, not readable
  const std::string error = "Error: list locked: permission denied\n";
  // The directory that cannot be listed gives status 2 under --check, yet the store after it is
  // still checked. --report ends with 1 for the same failure.
  RunResult check = runSlotfit({"--check", "locked", "d/good.jsonl"}, "", dir.path(), test_support::dropPrivileges);
  EXPECT_EQ(check.out, "d/good.jsonl: ok\n");
  EXPECT_EQ(check.err, error);
  EXPECT_EQ(check.status, 2);
  RunResult json = runSlotfit({"--report", "--json", "locked"}, "", dir.path(), test_support::dropPrivileges);
  EXPECT_EQ(json.err, error);
  EXPECT_EQ(json.status, 1);
  std::vector<JsonValue> values = jsonLines(json.out);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["path"].string, "locked");
  EXPECT_EQ(values[0]["error"].string, "list locked: permission denied");
}

TEST(KeyFile, WrongMissingAndFromAFifo) {
  TempDir dir;
  std::vector<std::string> sealed;
  for (int i = 0; i < 3; ++i) sealed.push_back(sealedText("{\"id\":1}", kKey, static_cast<unsigned char>(i)));
  dir.write("enc.jsonl", paddedStore(sealed, 70));
  dir.write("right", kKey);  // no line feed: the whole content
  // The right key stands on the second line. The cases below expect that it opens nothing, so only
  // the first line of a key file counts.
  dir.write("wrong", "other key\n" + kKey + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // A key file that cannot be read ends the run before any output, with status 2 for --report as
  // well. That differs from a store that cannot be read, for which --report gives 1.
  const std::vector<Case> cases = {
      {{"--check", "enc.jsonl"}, "enc.jsonl: ok (records not decrypted)\n", "", 0},
      {{"--check", "--key-file", "right", "enc.jsonl"}, "enc.jsonl: ok\n", "", 0},
      {{"--check", "--key-file=right", "enc.jsonl"}, "enc.jsonl: ok\n", "", 0},
      {{"--check", "--key-file=wrong", "--", "enc.jsonl"}, "enc.jsonl: key opens no record\n", "", 1},
      {{"--check", "--key-file", "wrong", "enc.jsonl"}, "enc.jsonl: key opens no record\n", "", 1},
      {{"--check", "--key-file", "nokey", "enc.jsonl"}, "",
       "Error: read key file: open nokey: no such file or directory\n", 2},
      {{"--report", "--key-file", "nokey", "enc.jsonl"}, "",
       "Error: read key file: open nokey: no such file or directory\n", 2},
      {{"--report", "--json", "--key-file", ".", "enc.jsonl"}, "", "Error: read key file: read .: is a directory\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runSlotfit(c.args, "", dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }

  ASSERT_EQ(::mkfifo(dir.at("fifo").c_str(), 0600), 0);
  // Opening a fifo for writing blocks until a reader opens it, so this must happen in a thread
  // beside the run. The join below can return only once the program has opened the fifo. Closing
  // the descriptor gives the reader its end of file.
  std::thread writer([&] {
    int fd = ::open(dir.at("fifo").c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string line = kKey + "\n";
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
  });
  RunResult r = runSlotfit({"--report", "--json", "--key-file", "fifo", "enc.jsonl"}, "", dir.path());
  writer.join();
  std::vector<JsonValue> values = jsonLines(r.out);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0]["decrypted"].boolean);
  EXPECT_EQ(values[0]["json_objects"].number, 3);
  EXPECT_EQ(values[0]["json_errors"].number, 0);
  EXPECT_EQ(r.status, 0);
}

// --check never says ok about records it did not look at: a store that looks
// encoded has its lines checked for the shape of a sealed record without a
// key, a key that opens nothing is named, and paths that hold no store say so.
TEST(Check, NeverOkUnchecked) {
  TempDir dir;
  const std::string rec = "{\"id\":1}";
  const std::string bad = "not a record";
  std::vector<std::string> sealed;
  for (int i = 0; i < 4; ++i) sealed.push_back(sealedText(rec, kKey, static_cast<unsigned char>(i)));
  dir.write("one_of_four.jsonl", paddedStore({rec, bad, rec, rec}, 20));
  // With one bad line in four the store still counts as plain JSON and gets an ordinary record
  // error. With three in six it is taken as encoded: the three bad lines are counted, and the
  // message adds that the records were not decrypted.
  dir.write("three_of_six.jsonl", paddedStore({rec, bad, rec, bad, rec, bad}, 20));
  dir.write("all_bad.jsonl", paddedStore({bad, bad, bad}, 20));
  // Base64, but of fewer bytes than a nonce and a tag: not a sealed record.
  dir.write("short_base64.jsonl", paddedStore({"QUJDRA==", sealed[0], sealed[1]}, 70));
  dir.write("sealed.jsonl", paddedStore(sealed, 70));
  // The content is blank once trimmed. Such a file is an error with status 2 and is not treated
  // like a run without a key.
  dir.write("empty_key", " \n");
  dir.write("wrong_key", "other key\n");
  dir.mkdir("nothing");
  dir.mkdir("nothing/sub.jsonl");
  dir.mkdir("links");
  // A link to nothing counts as a store that could not be read, so it gives an error and status 2.
  // A sub-directory with a store's name is skipped, which leaves "nothing" without any store.
  ASSERT_EQ(::symlink("gone.jsonl", dir.at("links/dangling.jsonl").c_str()), 0);
  dir.write("links/good.jsonl", paddedStore({rec}, 20));
  const std::string dangling = "Error: read file: open links/dangling.jsonl: no such file or directory\n";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"--check", "one_of_four.jsonl"}, "one_of_four.jsonl: 1 record errors\n", "", 1},
      {{"--check", "three_of_six.jsonl"}, "three_of_six.jsonl: 3 record errors (records not decrypted)\n", "", 1},
      {{"--check", "all_bad.jsonl"}, "all_bad.jsonl: 3 record errors (records not decrypted)\n", "", 1},
      {{"--check", "short_base64.jsonl"}, "short_base64.jsonl: 1 record errors (records not decrypted)\n", "", 1},
      {{"--check", "sealed.jsonl"}, "sealed.jsonl: ok (records not decrypted)\n", "", 0},
      {{"--check", "--key-file", "wrong_key", "sealed.jsonl"}, "sealed.jsonl: key opens no record\n", "", 1},
      {{"--check", "--key-file", "empty_key", "sealed.jsonl"}, "", "Error: read key file: empty_key is empty\n", 2},
      {{"--report", "--key-file=empty_key", "sealed.jsonl"}, "", "Error: read key file: empty_key is empty\n", 2},
      {{"--check", "nothing", "sealed.jsonl"}, "nothing: no store files\nsealed.jsonl: ok (records not decrypted)\n",
       "", 1},
      {{"--report", "nothing"}, "", "Error: no store files in nothing\n", 1},
      {{"--report", "--json", "nothing"}, "{\"path\":\"nothing\",\"error\":\"no store files in nothing\"}\n",
       "Error: no store files in nothing\n", 1},
      {{"--check", "links"}, "links/good.jsonl: ok\n", dangling, 2},
      {{"--report", "links"}, "", dangling, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runSlotfit(c.args, "", dir.path());
    // This case prints a whole report, so the reports are counted and the text is not compared;
    // the empty out in its row is not used.
    if (c.args[0] == "--report" && c.args.back() == "links") {
      EXPECT_EQ(reportsOf(r.out).size(), 1u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(UnfinishedRewrite, WarnedReportedAndChecked) {
  TempDir dir;
  writeStoreDirectory(dir);
  // The marker is empty: for these forms it is enough that the file exists, whatever it holds.
  dir.write("d/good.jsonl.journal", "");
  const std::string warning =
      "Warning: d/good.jsonl: unfinished rewrite (d/good.jsonl.journal exists); reported as it is\n";
  RunResult text = runSlotfit({"--report", "d/good.jsonl"}, "", dir.path());
  EXPECT_EQ(reportsOf(text.out).size(), 1u);
  EXPECT_EQ(text.err, warning);
  EXPECT_EQ(text.status, 0);

  RunResult json = runSlotfit({"--report", "--json", "d/good.jsonl"}, "", dir.path());
  std::vector<JsonValue> values = jsonLines(json.out);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0]["unfinished_rewrite"].boolean);
  EXPECT_EQ(json.err, warning);

  RunResult check = runSlotfit({"--check", "d"}, "", dir.path());
  EXPECT_EQ(check.out, "d/bad.jsonl: " + kBadProblems + "\nd/good.jsonl: unfinished rewrite\n");
  EXPECT_EQ(check.err, "Error: read file: read d/pipe.jsonl: not a regular file\n");
  EXPECT_EQ(check.status, 2);  // d/pipe.jsonl could not be checked
  // Unlike the dialogue, which restores the store before it reports, --report and --check leave
  // both the marker and the store untouched.
  EXPECT_TRUE(dir.exists("d/good.jsonl.journal")) << "nothing is restored";
  EXPECT_EQ(dir.read("d/good.jsonl"), paddedStore({"{\"id\":1}", "{\"id\":2}"}, 15));
}

// Output that cannot be written ends the run at the first store: status 2
// for --check (nothing could be checked), 1 for --report.
TEST(Report, OutputThatCannotBeWrittenEndsTheRun) {
  TempDir dir;
  writeStoreDirectory(dir);
  const auto toFull = [] {
    // Each write to /dev/full fails with "no space left on device", so putting it in place of
    // standard output makes the first output fail.
    int fd = ::open("/dev/full", O_WRONLY);
    return fd >= 0 && ::dup2(fd, STDOUT_FILENO) >= 0;
  };
  const std::string full = "Error: write standard output: no space left on device\n";
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c : std::vector<Case>{{{"--check", "d"}, 2}, {{"--report", "d"}, 1}, {{"--report", "--json", "d"}, 1}}) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runSlotfit(c.args, "", dir.path(), toFull);
    // The directory also holds a fifo that would add an error line of its own. Its absence here
    // shows that the run stopped before it got there.
    EXPECT_EQ(r.err, full);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(Usage, ErrorsGiveTheFormsUsageLine) {
  TempDir dir;
  dir.write("a.jsonl", "{}\n");
  const std::string report = "Usage: slotfit --report [--json] [--key-file FILE] [--] PATH...\n";
  const std::string check = "Usage: slotfit --check [--key-file FILE] [--] PATH...\n";
  const std::string restore = "Usage: slotfit --restore [--] FILE\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The files named k do not exist, yet no case expects a read error: the arguments are judged
  // before a key file is opened. In the row that ends with "k", that word is taken as the key
  // file, so no PATH is left.
  const std::vector<Case> cases = {
      {{"--report"}, report},
      {{"--report", "--json"}, report},
      {{"--report", "--key-file"}, report},
      {{"--report", "--key-file=", "a.jsonl"}, report},
      {{"--report", "--key-file", "k"}, report},
      {{"--report", "--key-file=k", "--key-file", "k", "a.jsonl"}, report},
      {{"--check"}, check},
      {{"--check", "--", }, check},
      {{"--restore"}, restore},
      {{"--restore", "--"}, restore},
      {{"--restore", "a.jsonl", "b.jsonl"}, restore},
      {{"--restore", "--", "a.jsonl", "b.jsonl"}, restore},
      // After a form word an unknown option is named before the usage line.
      {{"--report", "--bogus", "a.jsonl"}, "slotfit: unknown option --bogus\n" + report},
      {{"--report", "--json=yes", "a.jsonl"}, "slotfit: unknown option --json=yes\n" + report},
      {{"--check", "--json", "a.jsonl"}, "slotfit: unknown option --json\n" + check},
      {{"--check", "-k", "a.jsonl"}, "slotfit: unknown option -k\n" + check},
      {{"--restore", "--json", "a.jsonl"}, "slotfit: unknown option --json\n" + restore},
      {{"--color=never", "--check", "--bogus", "a.jsonl"}, "slotfit: unknown option --bogus\n" + check},
      // --color needs its WHEN.
      {{"--report", "--color", "a.jsonl"}, "slotfit: --color takes =auto, =always or =never\n" + report},
      {{"--check", "--color=sometimes", "a.jsonl"}, "slotfit: --color takes =auto, =always or =never\n" + check},
      {{"--color=", "d"}, "slotfit: --color takes =auto, =always or =never\nUsage: slotfit <directory-with-jsonl-files>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runSlotfit(c.args, "", dir.path());
    // Usage errors leave standard output empty and give status 2 in each form, --report included,
    // so a script can tell them from a store with problems.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 2);
  }
  RunResult help = runSlotfit({"--help"}, "", dir.path());
  for (const char* synopsis : {"  slotfit --report [--json] [--key-file FILE] [--] PATH...\n",
                               "  slotfit --check [--key-file FILE] [--] PATH...\n", "slotfit --check ", "| jq ",
                               "  slotfit --restore [--] FILE\n"}) {
    EXPECT_NE(help.out.find(synopsis), std::string::npos) << synopsis;
  }
  // A directory named like an option is the dialogue's, reached by its path.
  dir.mkdir("--check");
  dir.write("--check/a.jsonl", "{}\n");
  RunResult r = runSlotfit({"./--check"}, "", dir.path());
  // The heading of the dialogue at the very start of the output shows that the path was taken as a
  // directory and not as the form word.
  EXPECT_EQ(r.out.rfind(std::string(kCyan) + "Found JSONL files:", 0), 0u) << r.out;
  EXPECT_EQ(r.status, 0);
}

// Output of `args` run on a pseudo-terminal, NO_COLOR set to `noColor` when
// given.
std::string onTerminal(const std::vector<std::string>& args, const std::string& cwd, const char* noColor) {
  std::vector<std::string> store = {SLOTFIT_BIN};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of the vector, so it must not be changed between here and
  // execv. The array is built before the fork and ends with the null pointer that execv requires.
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  // The child gets the new terminal as its standard input, output and error, so the returned text
  // holds both output streams mixed.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    // With no value given, the variable is removed, so that one set in the environment of the
    // tests cannot change the result. An empty string is a case of its own and is set as such.
    if (noColor != nullptr) {
      ::setenv("NO_COLOR", noColor, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    // execv returns only on failure. The child then leaves through _exit, so it does not run the
    // exit handlers of the test process it was forked from.
    if (::chdir(cwd.c_str()) == 0) ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // One deadline covers both the reading and the wait for the child, so time spent in the loop is
  // taken off what the wait may use.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kChildTimeout;
  std::string out;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p = {master, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child has closed the terminal
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  // The test's side of the terminal is closed before this wait, so a child that is still running
  // sees a hang-up. An empty result means that the deadline passed.
  std::optional<int> wstatus = test_support::waitWithDeadline(pid, deadline);
  if (!wstatus) ADD_FAILURE() << "slotfit on a terminal did not finish and was killed";
  return out;
}

TEST(Colour, OnlyOnATerminalAndNeverWithNoColor) {
  TempDir dir;
  writeStoreDirectory(dir);
  // Both streams are searched, since error lines can be coloured as well as reports.
  auto hasEscape = [](const RunResult& r) { return (r.out + r.err).find('\x1b') != std::string::npos; };
  const auto noColor = [] { return ::setenv("NO_COLOR", "1", 1) == 0; };
  const auto emptyNoColor = [] { return ::setenv("NO_COLOR", "", 1) == 0; };
  // Into a file (not a terminal): the forms without prompts never colour.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--report", "d", "missing.jsonl"}, {"--report", "--json", "d"}, {"--check", "d", "missing.jsonl"},
           {"--check"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_FALSE(hasEscape(runSlotfit(args, "", dir.path())));
  }
  // The runs above write to files; this one writes to a pipe, the other common target that is not
  // a terminal.
  InteractiveRun piped({"--check", "d", "missing.jsonl"}, dir.path());
  RunResult pipedResult = piped.finish();
  EXPECT_EQ(pipedResult.status, 2);
  EXPECT_FALSE(hasEscape(pipedResult)) << "into a pipe";
  // The dialogue keeps its colours unless NO_COLOR is set non-empty.
  EXPECT_TRUE(hasEscape(runSlotfit({"d"}, "2\n\n", dir.path())));
  // An empty NO_COLOR counts as not set, so the colours stay.
  EXPECT_TRUE(hasEscape(runSlotfit({"d"}, "2\n\n", dir.path(), emptyNoColor)));
  RunResult plainDialogue = runSlotfit({"d"}, "2\n\n", dir.path(), noColor);
  // This shows that the dialogue got as far as the report; an empty output would pass the next
  // check for the wrong reason.
  EXPECT_NE(plainDialogue.out.find("Stats for d/good.jsonl"), std::string::npos);
  EXPECT_FALSE(hasEscape(plainDialogue));
  EXPECT_FALSE(hasEscape(runSlotfit({"nodir"}, "", dir.path(), noColor)));
  EXPECT_FALSE(hasEscape(runSlotfit({"--help"}, "", dir.path(), noColor)));
  EXPECT_FALSE(hasEscape(runSlotfit({}, "", dir.path(), noColor)));

  // On a terminal the forms colour, unless NO_COLOR is set; JSON never.
  EXPECT_NE(onTerminal({"--check", "d/good.jsonl"}, dir.path(), nullptr).find(std::string(kGreen) + "ok" + kReset),
            std::string::npos);
  EXPECT_NE(onTerminal({"--report", "d/good.jsonl"}, dir.path(), "").find(kBold), std::string::npos);
  // The terminal turns each line feed into a carriage return and a line feed, hence "\r\n" where a
  // run into a file has "\n".
  EXPECT_EQ(onTerminal({"--check", "d/good.jsonl"}, dir.path(), "1"), "d/good.jsonl: ok\r\n");
  EXPECT_EQ(onTerminal({"--report", "--json", "d/good.jsonl"}, dir.path(), nullptr).find('\x1b'), std::string::npos);
}

TEST(Colour, AnExplicitChoiceWinsOverNoColorAndTheTerminal) {
  TempDir dir;
  writeStoreDirectory(dir);
  auto hasEscape = [](const RunResult& r) { return (r.out + r.err).find('\x1b') != std::string::npos; };
  const auto noColor = [] { return ::setenv("NO_COLOR", "1", 1) == 0; };
  const std::string greenOk = std::string(kGreen) + "ok" + kReset;
  // Into a pipe, NO_COLOR set: always colours, in every place --color may stand.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--color=always", "--check", "d/good.jsonl"},
                                                                {"--check", "--color=always", "d/good.jsonl"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(runSlotfit(args, "", dir.path(), noColor).out, "d/good.jsonl: " + greenOk + "\n");
  }
  EXPECT_TRUE(hasEscape(runSlotfit({"--color=always", "--help"}, "", dir.path(), noColor)));
  EXPECT_TRUE(hasEscape(runSlotfit({"--color=always", "d"}, "2\n\n", dir.path(), noColor)));
  // The store has no marker, so --restore refuses; it is the error line that must carry the
  // colour.
  EXPECT_TRUE(hasEscape(runSlotfit({"--restore", "--color=always", "d/good.jsonl"}, "", dir.path(), noColor)));
  // never and auto into a pipe: the dialogue as with NO_COLOR, byte for byte.
  const RunResult plainDialogue = runSlotfit({"d"}, "2\n\n", dir.path(), noColor);
  // An explicit auto is not the same as no option: without --color the dialogue colours a pipe
  // too, while auto looks at the target and leaves the colours out.
  for (const char* when : {"--color=never", "--color=auto"}) {
    SCOPED_TRACE(when);
    RunResult r = runSlotfit({when, "d"}, "2\n\n", dir.path());
    EXPECT_EQ(r.out, plainDialogue.out);
    EXPECT_EQ(r.err, plainDialogue.err);
    EXPECT_EQ(r.status, plainDialogue.status);
  }
  // The help and the usage line colour only a terminal, as the forms do.
  EXPECT_FALSE(hasEscape(runSlotfit({"--help"}, "", dir.path())));
  EXPECT_FALSE(hasEscape(runSlotfit({"--check", "--bogus", "d"}, "", dir.path())));
  // On a terminal: never wins over it, auto (explicit) over NO_COLOR.
  EXPECT_EQ(onTerminal({"--check", "--color=never", "d/good.jsonl"}, dir.path(), nullptr), "d/good.jsonl: ok\r\n");
  // NO_COLOR is set to 1 here, yet the explicit auto goes by the terminal alone, so "ok" is green.
  EXPECT_EQ(onTerminal({"--color=auto", "--check", "d/good.jsonl"}, dir.path(), "1"),
            "d/good.jsonl: " + greenOk + "\r\n");
  EXPECT_NE(onTerminal({"--help"}, dir.path(), nullptr).find(kCyan), std::string::npos);
}

TEST(JsonReader, RejectsWhatIsNotJson) {
  // The other tests judge the program's output through this reader, so a lenient one would let
  // malformed output pass. Accepted are blanks around the value and values other than objects at
  // the top level; jsonLines checks for an object itself.
  for (const char* good : {"{}", " {\"a\":[1,-2,null,true,false,\"\\u00e9\\n\"]} ", "[]", "0"}) {
    EXPECT_TRUE(parseJson(good).has_value()) << good;
  }
  // Each text breaks one rule that a loose parser might forgive, such as a comma before a closing
  // bracket, a raw control byte in a string, a leading zero, a second value after the first, or
  // half of a surrogate pair.
  for (const char* bad : {"", "{", "{\"a\":1,}", "[1,]", "{\"a\" 1}", "\"\x01\"", "\"\xff\"", "\"\\x\"", "01",
                          "{} {}", "{'a':1}", "\"\\ud800\"", "nul"}) {
    EXPECT_FALSE(parseJson(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace slotfit::e2e
