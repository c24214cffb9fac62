/*
 * Compares the text recordSummary returns for hand-built fileStats values with the expected text,
 * byte for byte and colour sequences included. The expected text is put together from shared
 * pieces: a first line for plain or encoded data, the analysis line and the two count lines,
 * followed where needed by literal field and schema lines. A case sets just the figures it is
 * about and leaves the others at their defaults, so no store has to be read.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace slotfit {
namespace {

// ANSI sequences of the console styles.
const std::string G = "\x1b[32m", Y = "\x1b[33m", R = "\x1b[31m", C = "\x1b[36m", Z = "\x1b[0m";

const std::string kPlain = "  Encoded:          " + G + "looks like plain JSON" + Z + "\n";
const std::string kEncoded = "  Encoded:          " + Y + "likely encoded" + Z + " (no { } around data)\n";
const std::string kAnalysis = "  Decoded JSON:     " + C + "analysis" + Z + "\n";

// `same` sets both equality flags; a case where they differ changes one afterwards. The schema
// tables stay empty for the caller to fill.
fileStats parsed(int64_t objects, int64_t errors, int64_t minCount, int64_t maxCount, bool same) {
  fileStats s;
  s.JSONObjects = objects;
  s.JSONParseErrors = errors;
  s.MinFieldCount = minCount;
  s.MaxFieldCount = maxCount;
  s.AllKeysSame = s.AllFieldCountsSame = same;
  return s;
}

// `errors` comes with its colour already around it, since that depends on the count: green for 0,
// yellow for more. The object count has no colour.
std::string countLines(int64_t objects, const std::string& errors) {
  return "  JSON objects:     " + std::to_string(objects) + "\n  JSON errors:      " + errors + "\n";
}

// Without objects the summary ends after the count lines: there are no field or schema lines to
// show.
TEST(RecordSummary, PlainWithoutObjects) {
  EXPECT_EQ(recordSummary(fileStats{}), kPlain + countLines(0, G + "0" + Z));
}

TEST(RecordSummary, OneSchema) {
  fileStats s = parsed(3, 0, 2, 2, true);
  // The signature is the field names joined by the byte 0x1F, while the summary is expected to
  // list them with spaces between.
  s.SigCounts = {{"id\x1Fname", 3}};
  s.SigExampleKeys = {{"id\x1Fname", {"id", "name"}}};
  EXPECT_EQ(recordSummary(s), kPlain + countLines(3, G + "0" + Z) +
                                  "  Fields per rec:   min=2 max=2\n"
                                  "  Field counts:     " + G + "all equal" + Z + "\n"
                                  "  Field names:      " + G + "all equal" + Z + "\n"
                                  "  Schemas:          " + G + "1" + Z + "\n"
                                  "    Ref schema keys (" + C + "3" + Z + " recs): [id name]\n");
}

TEST(RecordSummary, TwoSchemasShowReferenceAndDifference) {
  fileStats s = parsed(5, 1, 1, 2, false);
  // The literal is split because a hex escape takes in every hex digit that follows: "\x1Fb" would
  // be the single escape 1FB. The "n" of "name" above is no hex digit, so no split is needed
  // there.
  s.SigCounts = {{"a", 2}, {"a\x1F" "b", 3}};
  s.SigExampleKeys = {{"a", {"a"}}, {"a\x1F" "b", {"a", "b"}}};
  const std::string head = kPlain + countLines(5, Y + "1" + Z) +
                           "  Fields per rec:   min=1 max=2\n"
                           "  Field counts:     " + R + "NOT equal" + Z + "\n"
                           "  Field names:      " + R + "NOT equal" + Z + "\n"
                           "  Schemas:          " + Y + "2" + Z + "\n";
  const std::string refA = "    Ref schema keys (" + C + "2" + Z + " recs): [a]\n";
  const std::string refAB = "    Ref schema keys (" + C + "3" + Z + " recs): [a b]\n";
  const std::string diffA = "    Diff schema keys (" + Y + "2" + Z + " recs): [a]\n";
  const std::string diffAB = "    Diff schema keys (" + Y + "3" + Z + " recs): [a b]\n";
  // The table's order decides which schema is the reference.
  std::string got = recordSummary(s);
  // A failed EXPECT_TRUE would show only the condition, so the summary itself is added to the
  // message.
  EXPECT_TRUE(got == head + refA + diffAB || got == head + refAB + diffA) << got;
}

TEST(RecordSummary, ElevenSchemasShowTheFirstTenAndOneDifference) {
  fileStats s = parsed(11, 0, 1, 1, false);
  // Each record has one field, but under differing names, so the counts are equal while the names
  // are not.
  s.AllFieldCountsSame = true;
  s.SigOverflow = true;
  for (int i = 0; i < 10; ++i) {
    std::string k = std::string("k") + std::to_string(i);
    // The counts 1 to 10 are all different, so a line pairing a schema with another one's count
    // would not match.
    s.SigCounts[k] = i + 1;
    s.SigExampleKeys[k] = {k};
  }
  // The first entry in the table's order is expected as the reference and the second as the only
  // difference; the other eight are not listed.
  auto ref = s.SigCounts.begin();
  auto diff = std::next(ref);
  EXPECT_EQ(recordSummary(s),
            kPlain + countLines(11, G + "0" + Z) + "  Fields per rec:   min=1 max=1\n" +
                "  Field counts:     " + G + "all equal" + Z + "\n" +
                "  Field names:      " + R + "NOT equal" + Z + "\n" +
                "  Schemas:          " + Y + "10" + Z + " (showing first 10)\n" +
                "    Ref schema keys (" + C + std::to_string(ref->second) + Z + " recs): [" + ref->first + "]\n" +
                "    Diff schema keys (" + Y + std::to_string(diff->second) + Z + " recs): [" + diff->first + "]\n");
}

TEST(RecordSummary, EncodedWithoutARecordPass) {
  fileStats s;
  s.ProbablyBase64 = true;
  EXPECT_EQ(recordSummary(s), kEncoded);
}

TEST(RecordSummary, EncodedWithEveryRecordFailing) {
  // Errors alone bring in the analysis and count lines, which the case above, with neither objects
  // nor errors, leaves out.
  fileStats s = parsed(0, 4, 0, 0, false);
  s.ProbablyBase64 = true;
  EXPECT_EQ(recordSummary(s), kEncoded + kAnalysis + countLines(0, Y + "4" + Z));
}

TEST(RecordSummary, DecodedObjectsWithAnEmptyName) {
  fileStats s = parsed(2, 0, 2, 2, true);
  s.ProbablyBase64 = true;
  // An empty first name makes the signature begin with the separator, and the list comes out as "[
  // a]": nothing, a space, then "a".
  s.SigCounts = {{"\x1F" "a", 2}};
  s.SigExampleKeys = {{"\x1F" "a", {"", "a"}}};
  EXPECT_EQ(recordSummary(s), kEncoded + kAnalysis + countLines(2, G + "0" + Z) +
                                  "  Fields per rec:   min=2 max=2\n"
                                  "  Field counts:     " + G + "all equal" + Z + "\n"
                                  "  Field names:      " + G + "all equal" + Z + "\n"
                                  "  Schemas:          " + G + "1" + Z + "\n"
                                  "    Ref schema keys (" + C + "2" + Z + " recs): [ a]\n");
}

}  // namespace
}  // namespace slotfit
