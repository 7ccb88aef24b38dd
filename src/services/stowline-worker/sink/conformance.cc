/*
 * Runs one set of behaviour tests against whichever sink a test file's factory makes. Each test
 * builds a fresh sink in its own scratch directory, stores through Put and checks what Stat,
 * Digest and the listings then tell. Optional abilities are looked up with CapabilityOf: a test
 * that is wholly about one skips when the sink lacks it, while the others adapt. Batched sinks
 * need a Commit after each change, which Store and Remove make; a test calling Put or Delete
 * directly must see to that itself where it matters.
 */
#include "services/stowline-worker/sink/conformance.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/crypto/crypto.h"
#include "tests/support/temp_dir.h"

namespace stw::sink {

namespace {

// Stores content under key, committing when the sink batches.
Status Store(Sink& sink, const std::string& key, const std::string& content) {
  MemoryStream in(content);
  // The size and checksum are taken from content itself, so a Put made through here always has
  // matching claims; tests of wrong claims call Put directly.
  STW_TRY(sink.Put(Background(), key, in, static_cast<int64_t>(content.size()),
                   crypto::Sha256Hex(content)));
  if (auto* batched = CapabilityOf<Batched>(sink))
    STW_TRY(batched->Commit(Background(), "test put"));
  return Ok();
}

Status Remove(Sink& sink, const std::string& key) {
  STW_TRY(sink.Delete(Background(), key));
  // A batched sink gets its commit even when the key was absent, so committing with nothing
  // changed has to succeed too.
  if (auto* batched = CapabilityOf<Batched>(sink))
    STW_TRY(batched->Commit(Background(), "test delete"));
  return Ok();
}

// Reads the archive through Digest, collecting the bytes while the sink's stream is hashed, then
// checks the reported size and checksum against the collected copy. A failed read marks the test
// as failed and returns an empty string, since a gtest ASSERT cannot be used in a function that
// returns a value.
std::string ReadBack(Sink& sink, const std::string& key) {
  std::string copy;
  const Writer into = [&copy](std::string_view s) {
    copy += s;
    return Ok();
  };
  auto object = Digest(Background(), sink, key, &into);
  EXPECT_TRUE(object.has_value()) << object.error().Message();
  if (!object) return "";
  EXPECT_EQ(object->Size, static_cast<int64_t>(copy.size()));
  EXPECT_EQ(object->SHA256, crypto::Sha256Hex(copy));
  return copy;
}

TEST_P(SinkConformance, StoredArchivesReadBackExactly) {
  // Declared before the sink, here and in the other tests, so that the directory outlives the sink
  // using it.
  stw::testing::TempDir scratch;
  auto sink = GetParam().make(scratch.str());
  // 3 MiB + 11 + 4 = 3145743 bytes, so the content does not end on a round block size, and the
  // distinct last four bytes show up a lost or misplaced end.
  const std::string content = std::string(3 * 1024 * 1024 + 11, 'x') + "tail";
  ASSERT_TRUE(Store(*sink, "octo__repo.bundle", content).has_value());

  auto object = sink->Stat(Background(), "octo__repo.bundle");
  ASSERT_TRUE(object.has_value()) << object.error().Message();
  EXPECT_EQ(object->Key, "octo__repo.bundle");
  EXPECT_EQ(object->Size, static_cast<int64_t>(content.size()));
  // Having the capability is not enough: a sink may offer it and still answer that it records no
  // checksums, and then Stat's SHA256 is not checked.
  if (auto* records = CapabilityOf<RecordsChecksums>(*sink); records && records->Records()) {
    EXPECT_EQ(object->SHA256, crypto::Sha256Hex(content));
  }
  EXPECT_EQ(ReadBack(*sink, "octo__repo.bundle"), content);

  // The replacement is far shorter than the first content, so bytes left over from the old archive
  // would show in the size and in the read.
  ASSERT_TRUE(Store(*sink, "octo__repo.bundle", "second").has_value());
  EXPECT_EQ(sink->Stat(Background(), "octo__repo.bundle")->Size, 6);
  EXPECT_EQ(ReadBack(*sink, "octo__repo.bundle"), "second");
}

TEST_P(SinkConformance, ACopyStaysAsItWasWhateverLaterPutsDo) {
  stw::testing::TempDir scratch;
  auto sink = GetParam().make(scratch.str());
  auto* copier = CapabilityOf<Copier>(*sink);
  if (copier == nullptr) GTEST_SKIP() << "this sink makes no copies";
  // Sixteen bytes: the size and checksum that a later Copy still claims once the key holds the six
  // bytes of "second", which is why that copy must fail.
  const std::string first = "first generation";
  ASSERT_TRUE(Store(*sink, "o__r.bundle", first).has_value());
  const std::string copy = "o__r.bundle.gen-20261218T064358.123Z";
  auto copied = copier->Copy(Background(), "o__r.bundle", copy, static_cast<int64_t>(first.size()),
                             crypto::Sha256Hex(first));
  ASSERT_TRUE(copied.has_value()) << copied.error().Message();
  ASSERT_TRUE(Store(*sink, "o__r.bundle", "second").has_value());
  EXPECT_EQ(ReadBack(*sink, copy), first);
  // Checked without asking for RecordsChecksums, so a sink that makes copies must tell their
  // checksum from Stat.
  EXPECT_EQ(sink->Stat(Background(), copy)->SHA256, crypto::Sha256Hex(first));
  EXPECT_EQ(ReadBack(*sink, "o__r.bundle"), "second");

  // A copy of content the original no longer holds, or of nothing, is refused.
  EXPECT_FALSE(
      copier->Copy(Background(), "o__r.bundle", "o__r.bundle.gen-x", 16, crypto::Sha256Hex(first))
          .has_value());
  EXPECT_FALSE(
      copier->Copy(Background(), "none.bundle", "none.bundle.gen-x", 1, crypto::Sha256Hex("x"))
          .has_value());
  ASSERT_TRUE(Remove(*sink, copy).has_value());
  EXPECT_TRUE(Is(sink->Stat(Background(), copy).error(), ErrNotFound));
}

// A sink that says it takes concurrent puts stores every one of them.
TEST_P(SinkConformance, ConcurrentPutsOfDistinctKeysAllLand) {
  stw::testing::TempDir scratch;
  auto sink = GetParam().make(scratch.str());
  if (CapabilityOf<ConcurrentPuts>(*sink) == nullptr) GTEST_SKIP() << "puts come one at a time";
  constexpr size_t kPuts = 8;
  // Each put is 256 KiB of a single letter, 'a' to 'h', so bytes mixed between two puts would be
  // seen on reading back.
  constexpr size_t kSize = size_t{256} * 1024;
  // Each thread assigns only its own element and the vector never grows meanwhile, so no lock is
  // needed.
  std::vector<Status> stored(kPuts, Ok());
  {
    // The threads join when this vector goes out of scope, so the block must end before the
    // results are read.
    std::vector<std::jthread> putters;
    putters.reserve(kPuts);
    for (size_t i = 0; i < kPuts; ++i) {
      // i is captured by value because the loop goes on changing it while the threads run; what is
      // captured by reference outlives the join.
      putters.emplace_back([&, i] {
        stored[i] = Store(*sink, "octo__repo.asset-1-" + std::to_string(i),
                          std::string(kSize, static_cast<char>('a' + i)));
      });
    }
  }
  for (size_t i = 0; i < kPuts; ++i) {
    ASSERT_TRUE(stored[i].has_value()) << stored[i].error().Message();
    EXPECT_EQ(ReadBack(*sink, "octo__repo.asset-1-" + std::to_string(i)),
              std::string(kSize, static_cast<char>('a' + i)));
  }
}

// A sink that adopts files takes one in place of a put, with its sidecar,
// and refuses one that is not the size its caller says.
TEST_P(SinkConformance, AnAdoptedFileIsStoredAsAPutWouldStoreIt) {
  stw::testing::TempDir scratch;
  auto sink = GetParam().make(scratch.str());
  auto* adopter = CapabilityOf<Adopter>(*sink);
  if (adopter == nullptr) GTEST_SKIP() << "this sink adopts no files";
  const std::string content = "downloaded bytes";
  const std::string path = (scratch / "download").string();
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the sink looks at it.
  std::ofstream(path, std::ios::binary) << content;
  // The file has 16 bytes and the claim is 3, with the right checksum, so the size alone must
  // cause the refusal. The file has to stay at path, as the next call adopts it.
  auto wrong = adopter->Adopt(Background(), "o__r.asset-1-2", path, 3, crypto::Sha256Hex(content));
  EXPECT_FALSE(wrong.has_value());
  auto moved = adopter->Adopt(Background(), "o__r.asset-1-2", path,
                              static_cast<int64_t>(content.size()), crypto::Sha256Hex(content));
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ReadBack(*sink, "o__r.asset-1-2"), content);
}

TEST_P(SinkConformance, AbsentArchivesAreNotFound) {
  stw::testing::TempDir scratch;
  auto sink = GetParam().make(scratch.str());
  EXPECT_TRUE(Is(sink->Stat(Background(), "none__here.bundle").error(), ErrNotFound));
  // No writer is passed: the archive would only be hashed, not copied anywhere.
  auto digest = Digest(Background(), *sink, "none__here.bundle", nullptr);
  ASSERT_FALSE(digest.has_value());
  EXPECT_TRUE(digest.error().SentinelIdentity() == &ErrNotFound || Is(digest.error(), ErrNotFound));
  // Deleting an absent key succeeds, so a caller may repeat a delete without checking first.
  EXPECT_TRUE(Remove(*sink, "none__here.bundle").has_value());
}

TEST_P(SinkConformance, DeleteRemovesTheArchive) {
  stw::testing::TempDir scratch;
  auto sink = GetParam().make(scratch.str());
  ASSERT_TRUE(Store(*sink, "a__b.tar.gz", "content").has_value());
  // A neighbour with a similar name, to show that the delete takes only its own key.
  ASSERT_TRUE(Store(*sink, "a__c.tar.gz", "other").has_value());
  ASSERT_TRUE(Remove(*sink, "a__b.tar.gz").has_value());
  EXPECT_TRUE(Is(sink->Stat(Background(), "a__b.tar.gz").error(), ErrNotFound));
  EXPECT_EQ(ReadBack(*sink, "a__c.tar.gz"), "other");
}

// What a run writes beside its archives is found again by listing, and a
// key stored twice, or deleted, is listed as the sink now holds it.
TEST_P(SinkConformance, AListingTellsTheKeysOfASuffixOnce) {
  stw::testing::TempDir scratch;
  auto sink = GetParam().make(scratch.str());
  auto* lister = CapabilityOf<Lister>(*sink);
  if (lister == nullptr) GTEST_SKIP() << "the sink lists no keys";
  // Nothing stored yet: that is an empty list, not an error.
  auto none = lister->List(Background(), ".record");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  // Stored out of order, with one key lacking the suffix; the listing must come back sorted and
  // without that key.
  for (const char* key : {"o__b.bundle.record", "o__a.bundle", "o__a.bundle.record"})
    ASSERT_TRUE(Store(*sink, key, std::string("of ") + key).has_value()) << key;
  ASSERT_TRUE(Store(*sink, "o__a.bundle.record", "again").has_value());
  auto listed = lister->List(Background(), ".record");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(*listed, (std::vector<std::string>{"o__a.bundle.record", "o__b.bundle.record"}));
  ASSERT_TRUE(Remove(*sink, "o__b.bundle.record").has_value());
  listed = lister->List(Background(), ".record");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(*listed, (std::vector<std::string>{"o__a.bundle.record"}));
}

// What a kill left unnamed is found by listing a repository's prefix: every
// key put there, as it was named, and nothing the sink keeps for itself (a
// key stored twice leaves a previous generation where a sink keeps one).
TEST_P(SinkConformance, AListingUnderAPrefixTellsEveryKeyPutThere) {
  stw::testing::TempDir scratch;
  auto sink = GetParam().make(scratch.str());
  auto* lister = CapabilityOf<Lister>(*sink);
  if (lister == nullptr) GTEST_SKIP() << "the sink lists no keys";
  const std::vector<std::string> under_a = {"o__a.bundle", "o__a.bundle.gen-20261218T064358.123Z",
                                            "o__a.bundle.inc-0001", "o__a.bundle.record",
                                            "o__a.asset-1-2"};
  for (const std::string& key : under_a)
    ASSERT_TRUE(Store(*sink, key, "of " + key).has_value()) << key;
  // Neighbours that a loose match would take in: "o__ab.bundle" begins with "o__a" but not with
  // "o__a.".
  for (const char* key : {"o__ab.bundle", "p__a.bundle", "stowline.records"})
    ASSERT_TRUE(Store(*sink, key, std::string("of ") + key).has_value()) << key;
  ASSERT_TRUE(Store(*sink, "o__a.bundle", "second content").has_value());

  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  // The expected lists are built in byte order. '.' sorts before 'b', so "o__ab.bundle" lands
  // after every "o__a." key, and the two names appended to all already sort last.
  std::vector<std::string> sorted_a = under_a;
  std::sort(sorted_a.begin(), sorted_a.end());
  std::vector<std::string> under_o = sorted_a;
  under_o.insert(std::upper_bound(under_o.begin(), under_o.end(), "o__ab.bundle"), "o__ab.bundle");
  std::vector<std::string> all = under_o;
  all.insert(all.end(), {"p__a.bundle", "stowline.records"});
  // The prefix is compared as plain characters, not as a repository name: "o__a" also takes
  // "o__ab.bundle", the empty prefix takes every key, and one that nothing matches gives an empty
  // list.
  const Case cases[] = {{"o__a.", sorted_a},
                        {"o__a", under_o},
                        {"", all},
                        {"q__", {}},
                        {"o__a.bundle.inc-", {"o__a.bundle.inc-0001"}}};
  for (const Case& c : cases) {
    auto listed = lister->ListUnder(Background(), c.prefix);
    ASSERT_TRUE(listed.has_value()) << c.prefix << ": " << listed.error().Message();
    EXPECT_EQ(*listed, c.want) << c.prefix;
  }
  ASSERT_TRUE(Remove(*sink, "o__a.bundle.inc-0001").has_value());
  // The final dot leaves out "o__a.bundle" itself, so only the keys derived from it remain.
  auto listed = lister->ListUnder(Background(), "o__a.bundle.");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(*listed, (std::vector<std::string>{"o__a.bundle.gen-20261218T064358.123Z",
                                               "o__a.bundle.record"}));
}

TEST_P(SinkConformance, PutOfWrongContentChangesNothing) {
  stw::testing::TempDir scratch;
  auto sink = GetParam().make(scratch.str());
  ASSERT_TRUE(Store(*sink, "a__b.bundle", "original").has_value());
  struct Case {
    std::string content;
    int64_t size;
    std::string sha256;
  };
  // "replacement" has 11 bytes. The claims are in turn one byte too many, one too few, the right
  // size with another checksum, and empty content whose size is right but whose checksum is not.
  const Case cases[] = {
      {"replacement", 12, crypto::Sha256Hex("replacement")},
      {"replacement", 10, crypto::Sha256Hex("replacement")},
      {"replacement", 11, crypto::Sha256Hex("something else")},
      {"", 0, crypto::Sha256Hex("something else")},
  };
  for (const auto& c : cases) {
    // A new stream for each case, since a Put may have read part of it before refusing.
    MemoryStream in(c.content);
    EXPECT_FALSE(sink->Put(Background(), "a__b.bundle", in, c.size, c.sha256).has_value());
    // Committed although the put failed: anything a batched sink had kept of the refused content
    // would be published here and show in the read below.
    if (auto* batched = CapabilityOf<Batched>(*sink)) {
      ASSERT_TRUE(batched->Commit(Background(), "after a refused put").has_value());
    }
    EXPECT_EQ(ReadBack(*sink, "a__b.bundle"), "original");
  }
  // The same for a key that never existed: the refused put must not leave it behind, even empty.
  MemoryStream in("new");
  EXPECT_FALSE(
      sink->Put(Background(), "new__one.bundle", in, 3, crypto::Sha256Hex("other")).has_value());
  EXPECT_TRUE(Is(sink->Stat(Background(), "new__one.bundle").error(), ErrNotFound));
}

TEST_P(SinkConformance, InvalidKeysAreRefusedEverywhere) {
  stw::testing::TempDir scratch;
  auto sink = GetParam().make(scratch.str());
  // The content, size and checksum given are right, so only the key can be the reason for refusal.
  // Stat and Delete must name the invalid key rather than answer as for an absent archive.
  for (const std::string& key :
       std::vector<std::string>{"", ".", "..", "a/b", "a b", "../escape", std::string(256, 'k')}) {
    MemoryStream in("x");
    EXPECT_FALSE(sink->Put(Background(), key, in, 1, crypto::Sha256Hex("x")).has_value()) << key;
    EXPECT_TRUE(sink->Stat(Background(), key).error().Message().starts_with("sink: invalid key"))
        << key;
    EXPECT_TRUE(sink->Delete(Background(), key).error().Message().starts_with("sink: invalid key"))
        << key;
  }
}

TEST_P(SinkConformance, CancelledPutStoresNothing) {
  stw::testing::TempDir scratch;
  auto sink = GetParam().make(scratch.str());
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the put starts and with matching content, so cancellation is the only reason
  // to fail. The Stat afterwards needs a context of its own, as this one stays cancelled.
  cancel();
  MemoryStream in("content");
  auto put = sink->Put(ctx, "a__b.bundle", in, 7, crypto::Sha256Hex("content"));
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(Is(put.error(), ErrCanceled));
  EXPECT_TRUE(Is(sink->Stat(Background(), "a__b.bundle").error(), ErrNotFound));
}

}  // namespace
}  // namespace stw::sink
