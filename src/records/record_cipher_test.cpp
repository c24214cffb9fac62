/*
 * Checks the record cipher against outside facts first and against itself second. Known digests
 * and published vectors pin down encodeKeyBytes, aesGCMDecrypt and sealRecord; records sealed by
 * that helper then exercise the reusable RecordOpener and the StreamedOpener, with aesGCMDecrypt
 * as the reference for the streamed verdicts. The last test opens a sample from the source tree
 * and compares it with its plain lines. The HeldRecordKey test changes a process-wide libcrypto
 * setting and must put it back before it ends.
 */
#include "record_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

#include "base64.h"
#include "temp_dir.h"
#include "text.h"

namespace slotfit {
namespace {

// Takes two digits at a time, so "ab6e" gives the bytes 0xAB 0x6E; an odd last digit is dropped
// and an empty text gives an empty string.
std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::string keyBytes(const RecordKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// Needs at least 12 bytes, as the loop reads that many whatever the view's length; later bytes are
// ignored.
RecordNonce nonceOf(std::string_view bytes) {
  RecordNonce nonce{};
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(bytes[i]);
  return nonce;
}

TEST(EncodeKeyBytes, IsTheSha256OfExactlyTheGivenBytes) {
  EXPECT_EQ(keyBytes(encodeKeyBytes("abc")),
            fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(keyBytes(encodeKeyBytes("")),
            fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // The key text typed with trailing spaces hashes to the same key only
  // once the caller has trimmed it.
  EXPECT_NE(encodeKeyBytes("store-key  "), encodeKeyBytes("store-key"));
  EXPECT_EQ(encodeKeyBytes(trimSpace("store-key  ")), encodeKeyBytes("store-key"));
}

TEST(HeldRecordKey, HoldsTheDigestOrNoneWhenTheDigestFails) {
  HeldRecordKey key;
  ASSERT_TRUE(key.derive("abc").ok());
  ASSERT_NE(key.get(), nullptr);
  EXPECT_EQ(*key.get(), encodeKeyBytes("abc"));
  // A key is held at this point, so the empty text has to drop it and still report success.
  ASSERT_TRUE(key.derive("").ok());
  EXPECT_EQ(key.get(), nullptr) << "an empty key text opens nothing";

  // No SHA-256 may be fetched under these default properties: the digest
  // fails, and no key is held.
  ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);
  // The results are kept here and judged only after the restriction is lifted, so that no check
  // ending the test early can leave the rest of the process under it.
  Error failed = key.derive("abc");
  RecordKey raw;
  // A known non-zero fill makes the wipe visible in the comparison with an all-zero key further
  // down.
  raw.fill(0xAA);
  Error rawFailed = deriveRecordKey("abc", raw);
  ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
  EXPECT_EQ(failed.message().rfind("cannot derive the key: ", 0), 0u) << failed.message();
  EXPECT_GT(failed.message().size(), std::string("cannot derive the key: ").size());
  EXPECT_EQ(key.get(), nullptr);
  EXPECT_TRUE(rawFailed.failed());
  EXPECT_EQ(raw, RecordKey{}) << "a failed digest leaves no bytes behind";
  EXPECT_TRUE(key.derive("abc").ok()) << "the library works again";
}

// Published GCM test vectors with a 96-bit IV and no additional data: the
// AES-256 cases 13 to 15, and one AES-128 (case 2) and AES-192 (case 9) case
// for the other key sizes.
struct Vector {
  const char* name;
  // All are hex, two digits per byte: a 32-byte key is 64 characters and a 12-byte nonce 24. Plain
  // and cipher are equally long, because GCM adds no padding.
  std::string key, iv, plain, cipher, tag;
};

std::vector<Vector> gcmVectors() {
  const std::string zeros16(32, '0');
  return {
      {"case 2 (AES-128)", std::string(32, '0'), std::string(24, '0'), zeros16,
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"case 9 (AES-192)", std::string(48, '0'), std::string(24, '0'), zeros16,
       "98e7247c07f0fe411c267e4384b0f600", "2ff58d80033927ab8ef4d4587514f0fb"},
      {"case 13", std::string(64, '0'), std::string(24, '0'), "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"case 14", std::string(64, '0'), std::string(24, '0'), zeros16,
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
}

TEST(AesGCMDecrypt, OpensThePublishedVectors) {
  for (const auto& v : gcmVectors()) {
    std::string sealed = fromHex(v.iv + v.cipher + v.tag);
    Result<std::string> plain = aesGCMDecrypt(sealed, fromHex(v.key));
    ASSERT_TRUE(plain.ok()) << v.name << ": " << plain.error().message();
    EXPECT_EQ(plain.value(), fromHex(v.plain)) << v.name;
  }
}

TEST(SealRecord, ProducesThePublishedAes256Vectors) {
  for (const auto& v : gcmVectors()) {
    if (v.key.size() != 64) continue;
    RecordKey key{};
    std::string k = fromHex(v.key);
    std::copy(k.begin(), k.end(), key.begin());
    // The same key, nonce and plaintext give the same bytes, so the whole sealed record can be
    // compared, its layout included.
    EXPECT_EQ(sealRecord(fromHex(v.plain), key, nonceOf(fromHex(v.iv))),
              fromHex(v.iv + v.cipher + v.tag))
        << v.name;
  }
}

TEST(AesGCMDecrypt, RejectsBadKeysShortTextsAndTampering) {
  const RecordKey key = encodeKeyBytes("sample-store-key");
  const std::string sealed = sealRecord("{\"a\":1}", key, nonceOf("0123456789ab"));
  auto failure = [](std::string_view text, std::string_view k) {
    Result<std::string> r = aesGCMDecrypt(text, k);
    return r.ok() ? std::string("no error") : r.error().message();
  };
  EXPECT_EQ(failure(sealed, std::string(5, 'k')), "invalid key size 5");
  EXPECT_EQ(failure(sealed, std::string(33, 'k')), "invalid key size 33");
  EXPECT_EQ(failure(std::string(11, 'x'), keyBytes(key)), "ciphertext too short");
  EXPECT_EQ(failure("", keyBytes(key)), "ciphertext too short");
  // A nonce with less than a tag after it cannot authenticate.
  EXPECT_EQ(failure(sealed.substr(0, 27), keyBytes(key)), "message authentication failed");
  EXPECT_EQ(failure(sealed, keyBytes(encodeKeyBytes("wrong key"))), "message authentication failed");
  // The 7-byte text seals to 12 + 7 + 16 = 35 bytes. Offsets 0, 4 and 11 lie in the nonce, 12 is
  // the first ciphertext byte and 34 the last tag byte; one flipped bit in any of these regions
  // must break authentication.
  for (size_t at : {size_t{0}, size_t{4}, size_t{11}, size_t{12}, sealed.size() - 1}) {
    std::string tampered = sealed;
    tampered[at] = static_cast<char>(tampered[at] ^ 1);
    EXPECT_EQ(failure(tampered, keyBytes(key)), "message authentication failed") << at;
  }
}

TEST(AesGCMDecrypt, NonceAndTagAloneOpenToAnEmptyRecord) {
  const RecordKey key = encodeKeyBytes("k");
  const std::string sealed = sealRecord("", key, nonceOf("abcdefghijkl"));
  ASSERT_EQ(sealed.size(), 28u);
  Result<std::string> plain = aesGCMDecrypt(sealed, keyBytes(key));
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain.value(), "");
}

TEST(RecordOpener, OpensManyRecordsInARowUnderOneKey) {
  const RecordKey key = encodeKeyBytes("sample-store-key");
  RecordOpener opener(key);
  std::string plain = "stale";
  for (int i = 0; i < 50; ++i) {
    // Each record's nonce differs from the one before in another byte.
    RecordNonce nonce{};
    // The value i + 1 differs from round to round, so no nonce repeats in the loop even when the
    // position wraps: round 1 sets byte 1 to 2, round 13 sets byte 1 to 14. GCM needs a fresh
    // nonce for each different record under one key.
    nonce[static_cast<size_t>(i) % nonce.size()] = static_cast<unsigned char>(i + 1);
    std::string record = concat("{\"id\":", i, ",\"pad\":\"", std::string(i * 7, 'x'), "\"}");
    ASSERT_TRUE(opener.open(sealRecord(record, key, nonce), plain).ok()) << i;
    EXPECT_EQ(plain, record);
    // A failure in between leaves the opener usable and the output empty:
    // a changed byte of either part of the nonce or of the tag; nothing of
    // the nonce before is taken for this record's.
    const std::string sealed = sealRecord(record, key, nonce);
    // The output holds the opened record when the first tampered copy goes in, so the empty check
    // sees a real clearing. The successful open that follows these failures shows that the opener
    // recovered.
    for (size_t at : {size_t{0}, size_t{3}, size_t{4}, size_t{11}, sealed.size() - 1}) {
      std::string tampered = sealed;
      tampered[at] = static_cast<char>(tampered[at] ^ 0x80);
      EXPECT_EQ(opener.open(tampered, plain).message(), "message authentication failed") << i << " at " << at;
      EXPECT_EQ(plain, "");
    }
  }
  // A shorter record after a longer one leaves nothing of the longer.
  ASSERT_TRUE(opener.open(sealRecord("{}", key, RecordNonce{}), plain).ok());
  EXPECT_EQ(plain, "{}");
  EXPECT_EQ(opener.open("short", plain).message(), "ciphertext too short");
  EXPECT_EQ(plain, "");
  RecordOpener wrong(encodeKeyBytes("other"));
  EXPECT_TRUE(wrong.open(sealRecord("{}", key, RecordNonce{}), plain).failed());
}

// Sealed records and broken ones, fed in parts of every size: the streamed
// opener agrees with the whole open, its plaintext in pieces joining to
// the record; one opener serves every record in turn, and a copy made
// half-way goes on by itself.
TEST(StreamedOpener, OpensWhatTheWholeOpenOpensWhereverThePartsAreCut) {
  const RecordKey key = encodeKeyBytes("sample-store-key");
  std::vector<std::string> texts;
  for (size_t n : {0, 1, 15, 16, 17, 100}) texts.push_back(sealRecord(std::string(n, 'r'), key, nonceOf("0123456789ab")));
  std::string tampered = texts.back();
  // Offset 20 is the ninth ciphertext byte of the 100-byte record, so nonce and tag stay intact
  // and the streamed opener can tell the damage only at the end, from the tag.
  tampered[20] = static_cast<char>(tampered[20] ^ 1);
  texts.push_back(tampered);
  texts.push_back(sealRecord("{}", encodeKeyBytes("other"), RecordNonce{}));
  for (size_t n : {0, 5, 12, 27}) texts.push_back(texts.back().substr(0, n));
  StreamedOpener opener(key);
  for (const std::string& sealed : texts) {
    Result<std::string> whole = aesGCMDecrypt(sealed, keyBytes(key));
    // Part sizes run from single bytes to one more than the whole text, so cuts fall inside nonce,
    // ciphertext and tag, and the largest sizes deliver everything in one feed.
    for (size_t part = 1; part <= sealed.size() + 1; ++part) {
      opener.reset();
      std::optional<StreamedOpener> copy;
      std::string plain, copied, piece;
      for (size_t at = 0; at < sealed.size(); at += part) {
        // The copy is taken before the part is fed, so that both openers receive the same
        // remaining bytes. With 28 bytes in parts of 10, parts start at 0, 10 and 20, and the copy
        // is made at 20, the first start at or past 14. A part covering the whole text starts only
        // at 0, so no copy is made then.
        if (!copy && at >= sealed.size() / 2) {
          copy.emplace(opener);
          copied = plain;
        }
        // feed() replaces the contents of `piece`, so the result is gathered before the copy's
        // feed reuses the buffer.
        opener.feed(std::string_view(sealed).substr(at, part), piece);
        plain += piece;
        if (copy) {
          copy->feed(std::string_view(sealed).substr(at, part), piece);
          copied += piece;
        }
      }
      const std::string where = concat(static_cast<int64_t>(sealed.size()), " bytes in parts of ",
                                       static_cast<int64_t>(part));
      EXPECT_EQ(opener.finish(), whole.ok()) << where;
      if (copy) {
        EXPECT_EQ(copy->finish(), whole.ok()) << "the copy, " << where;
        EXPECT_EQ(copied, plain) << where;
      }
      // A record that fails its tag may already have given out plaintext, and the whole open then
      // has no value to compare it with.
      if (whole.ok()) {
        EXPECT_EQ(plain, whole.value()) << where;
      }
    }
  }
}

TEST(BundledSample, EveryRecordOpensToItsPlainLine) {
  const std::string dir = std::string(SLOTFIT_SOURCE_DIR);
  const std::string encoded = test_support::fileText(dir + "/examples/stores/encoded.jsonl");
  const std::string plain = test_support::fileText(dir + "/tools/seal/sample_plain.jsonl");
  ASSERT_FALSE(encoded.empty() || plain.empty());
  RecordOpener opener(encodeKeyBytes("sample-store-key"));
  PieceCursor records(withoutFinalLineFeed(encoded));
  PieceCursor expected(withoutFinalLineFeed(plain));
  std::string_view record, want;
  std::string sealed, opened;
  int count = 0;
  while (records.next(record)) {
    // Each record needs a plain line of its own; with the check after the loop that none is left
    // over, the two files must match one to one.
    ASSERT_TRUE(expected.next(want));
    EXPECT_EQ(record.size(), 255u);
    ASSERT_TRUE(decodeBase64(trimSpace(record), sealed)) << count;
    ASSERT_TRUE(opener.open(sealed, opened).ok()) << count;
    EXPECT_EQ(opened, want);
    ++count;
  }
  EXPECT_FALSE(expected.next(want));
  // The fixed count catches records lost from both files at once, which the comparison line by
  // line would not notice.
  EXPECT_EQ(count, 20);
}

}  // namespace
}  // namespace slotfit
