// What every kind of thing kept beside a repository must do in a run, on the
// engine's fakes: the suite runs each kind a fixture below registers, the
// real ones with GitHub faked as in kind_fixtures_test.h. The toy kind (one
// note per repository) is registered by this file alone, with no product
// file knowing of it: the proof that a kind is a plug-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "platform/age/keys.h"
#include "platform/age/stream.h"
#include "platform/crypto/crypto.h"
#include "services/stowline-worker/engine/chains.h"
#include "services/stowline-worker/engine/encryption.h"
#include "services/stowline-worker/engine/fakes_test.h"
#include "services/stowline-worker/engine/kind_fixtures_test.h"
#include "services/stowline-worker/engine/run_parts.h"
#include "services/stowline-worker/readback/verifier.h"
#include "tests/support/git_fixture.h"

namespace stw::engine {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// The notes a repository has on the toy's remote, read concurrently by the
// run's workers.
struct Notes {
  std::mutex mu;
  std::map<std::string, std::string> text;  // by repository; none: "note of <repository>"
  std::set<std::string> failing;
  std::function<void()> on_read;  // called before each reading
};

constexpr Code kNoteRead{"note_read"};

// One text file per repository, read in the run; unchanged when its digest
// is what the row records.
class NoteKind final : public Kind {
 public:
  explicit NoteKind(std::shared_ptr<Notes> notes) : notes_(std::move(notes)) {}

  std::string_view Id() const override { return "note"; }
  std::string_view RowSuffix() const override { return "#note"; }
  Way Planned() const override { return Way::kRead; }
  std::string_view Format() const override { return "note"; }
  const KindWords& Words() const override {
    static constexpr KindWords kWords{
        .failed = "Note backup failed",
        .empty = "Note is empty",
        .missing_kept = "Note's repository is no longer listed; the note is retained",
        .missing_none = "Note's repository is no longer listed; no note is stored",
        .pruned_moved = "Note",
        .pruned = "Note pruned: its repository has been missing since {}",
        .problem = "notes failed: {}",
    };
    return kWords;
  }
  bool On() const override { return true; }

  std::vector<size_t> Plan(const Engine&, const Context&, engine::Plan& plan,
                           const std::vector<state::Repo>& rows, const RowFinder& find_row,
                           const Options& options, int64_t) const override {
    for (const Item& repository : plan.items) {
      Item& note = plan.companions.emplace_back();
      note.kind = this;
      note.repo = repository.repo;
      note.repo.FullName += RowSuffix();
      note.name = repository.name + std::string(RowSuffix());
      note.key =
          *StoredKey(repository.repo.Owner.Login + "__" + repository.repo.Name + ".note", options);
      if (const std::optional<size_t> row = find_row(note.name)) note.prev = &rows[*row];
      note.act = repository.act == Action::kWithhold ? Action::kWithhold : Action::kBackup;
      note.code = kNoteRead;
      note.reason = "read in the run";
    }
    return {};
  }

  std::unique_ptr<KindRun> Begin(const Engine&, const Options& options,
                                 const engine::Plan&) const override {
    return std::make_unique<Run>(notes_, options);
  }

  Notes& notes() const { return *notes_; }

  void Print(std::ostream& out, const CompanionCounts& counts) const override {
    out << "Notes: " << counts.ToBackUp << " to read, " << counts.Missing << " missing, "
        << counts.Pruned << " to prune.\n";
  }
  void LogFinished(const Context&, const logging::Logger&, const CompanionCounts&) const override {}

 private:
  class Run final : public KindRun {
   public:
    Run(std::shared_ptr<Notes> notes, const Options& options)
        : notes_(std::move(notes)), options_(options) {}

    Made Make(const Context& ctx, Item& item) const override {
      Made made;
      made.item = &item;
      std::string parent = item.repo.FullName.substr(0, item.repo.FullName.size() - 5);
      std::string text = "note of " + parent;
      {
        std::lock_guard lock(notes_->mu);
        if (notes_->on_read) notes_->on_read();
        if (notes_->failing.contains(parent)) {
          made.err = Errorf("the note of {} cannot be read", parent);
          return made;
        }
        if (auto it = notes_->text.find(parent); it != notes_->text.end()) text = it->second;
      }
      if (ctx.Err()) {
        made.err = ctx.Err();
        return made;
      }
      const std::string digest = crypto::Sha256Hex(text);
      if (!options_.EncryptTo.empty()) {
        if (Status sealed = EncryptBytes(options_.EncryptTo, text); !sealed) {
          made.err = sealed.error();
          return made;
        }
      }
      made.stow = [digest, bytes = std::move(text)](const Context& c, const Context& store,
                                                    Stowage& stowage,
                                                    const Making& product) mutable -> Status {
        Item& note = *product.item;
        note.refs = digest;
        if (note.prev != nullptr && note.prev->RemoteRefs == digest &&
            note.prev->ArchiveKey == note.key) {
          stowage.recorder.Unchanged(c, note, product.start);
          return Ok();
        }
        const std::string sha256 = crypto::Sha256Hex(bytes);
        const auto size = static_cast<int64_t>(bytes.size());
        sink::StringReadStream stream(std::move(bytes));
        STW_TRY(stowage.engine.Sink->Put(store, note.key, stream, size, sha256));
        stowage.batch.Add(Stored{&note,
                                 ChainStep{note.key, sha256, size, {}, false, false},
                                 "",
                                 product.start,
                                 product.duration,
                                 {},
                                 0,
                                 ""});
        return Ok();
      };
      return made;
    }

   private:
    std::shared_ptr<Notes> notes_;
    const Options& options_;
  };

  std::shared_ptr<Notes> notes_;
};

// The toy kind as verify and restore read it back: a note restored beside
// its repository.
class NoteStored final : public readback::StoredKind {
 public:
  std::string_view RowSuffix() const override { return "#note"; }
  readback::Place Restored() const override { return readback::Place::kBeside; }
  std::string_view Format() const override { return "note"; }
  std::string_view DirectorySuffix() const override { return ".note"; }
};

// How the suite meets one kind: what registers it with its fakes and turns
// it on (after the repositories are listed), and how its content on GitHub
// is changed, made to fail, or read with a hook (the suite stops a run from
// there). A kind made with its repository changes with a push to it.
struct KindFixture {
  std::string name;
  std::string id;  // its Kind::Id
  std::function<void(Harness&)> setup;
  std::function<Options(Options)> on;
  std::function<void(Harness&, const std::string&repository)> change, fail;
  std::function<void(Harness&, std::function<void()>)> on_read;
};

void PrintTo(const KindFixture& fixture, std::ostream* out) { *out << fixture.name; }

Notes& NotesOf(Harness& h) { return dynamic_cast<const NoteKind&>(*h.engine.Kinds.back()).notes(); }

Options AsGiven(Options o) { return o; }

// The content GitHub holds under a row changes.
std::function<void(Harness&, const std::string&)> Edits(const std::string& suffix) {
  return [suffix](Harness& h, const std::string& repository) {
    const std::string row = repository + suffix;
    h.contents[row] = ContentOf(h, row) + ", edited";
  };
}

// GitHub answers a reading of a row with a server error.
std::function<void(Harness&, const std::string&)> FailsReading(const std::string& suffix) {
  return [suffix](Harness& h, const std::string& repository) {
    h.make_errors[repository + suffix] = Errorf("{}{}: GitHub answered 502", repository, suffix);
  };
}

KindFixture Wiki() {
  return {"Wiki", "wiki", RegisterWikis, AsGiven, Edits(".wiki"),
          // Changed, so that it is cloned, and its clone fails.
          [](Harness& h, const std::string& repository) {
            Edits(".wiki")(h, repository);
            h.make_errors[repository + ".wiki"] =
                Errorf("clone {}.wiki: exit status 128", repository);
          },
          [](Harness& h, Hook hook) {
            BeforeMaking(
                h, [](const std::string& source) { return source.ends_with(".wiki"); },
                std::move(hook));
          }};
}

// A kind read from GitHub's REST API in the run, registered by reg with a
// hook before each reading.
KindFixture ReadInTheRun(std::string name, std::string id, const std::string& suffix,
                         void (*reg)(Harness&, Hook)) {
  return {std::move(name),
          std::move(id),
          [reg](Harness& h) { reg(h, {}); },
          AsGiven,
          Edits(suffix),
          FailsReading(suffix),
          reg};
}

KindFixture LFS() {
  return {"LFS", "lfs", RegisterLFS, AsGiven, Push,
          // A push whose new object the sink refuses.
          [](Harness& h, const std::string& repository) {
            Push(h, repository);
            const std::string oid = crypto::Sha256Hex(LFSObjectOf(h, repository));
            h.sink->put_errors[settings::LFSObjectKey(oid)] =
                Errorf("the bucket's quota is used up");
          },
          [](Harness& h, Hook hook) {
            BeforeMaking(
                h, [](const std::string&) { return true; }, std::move(hook));
          }};
}

KindFixture Toy() {
  return {"Toy",
          "note",
          [](Harness& h) {
            h.engine.Kinds.push_back(std::make_shared<NoteKind>(std::make_shared<Notes>()));
          },
          AsGiven,
          [](Harness& h, const std::string& repository) {
            std::lock_guard lock(NotesOf(h).mu);
            NotesOf(h).text[repository] = "changed note of " + repository;
          },
          [](Harness& h, const std::string& repository) {
            std::lock_guard lock(NotesOf(h).mu);
            NotesOf(h).failing.insert(repository);
          },
          [](Harness& h, std::function<void()> hook) {
            std::lock_guard lock(NotesOf(h).mu);
            NotesOf(h).on_read = std::move(hook);
          }};
}

class KindSuite : public ::testing::TestWithParam<KindFixture> {
 protected:
  void SetUp() override {
    h.listed = {Listed("o/a"), Listed("o/b")};
    GetParam().setup(h);
  }
  RunOutcome Run(Options options = {}) { return h.Run(GetParam().on(std::move(options))); }
  const CompanionCounts& Counts(const RunOutcome& out) {
    return out.Summary->Kinds.at(GetParam().id);
  }
  const Kind& TheKind() {
    for (const auto& kind : h.engine.Kinds) {
      if (kind->Id() == GetParam().id) return *kind;
    }
    throw std::logic_error("no kind " + GetParam().id);
  }
  // The name of the kind's row beside a repository.
  std::string RowOf(const std::string& repository) {
    return repository + std::string(TheKind().RowSuffix());
  }
  std::string KeyOf(const std::string& repository) {
    return h.store->rows.at(RowOf(repository)).ArchiveKey;
  }
  // Every key the sink holds.
  std::set<std::string> Stored() {
    std::set<std::string> keys;
    for (const auto& [key, content] : h.sink->objects) keys.insert(key);
    return keys;
  }
  int Deletes() {
    return static_cast<int>(
        std::count_if(h.sink->ops.begin(), h.sink->ops.end(),
                      [](const std::string& op) { return op.starts_with("delete"); }));
  }
  Harness h;
};

// Whether sealed is an age file that identity opens.
bool OpensWith(const age::Identity& identity, const std::string& sealed) {
  size_t at = 0;
  const age::Reader in = [&sealed, &at](char* buf, size_t n) -> stw::Result<size_t> {
    const size_t count = std::min(n, sealed.size() - at);
    std::copy_n(sealed.data() + at, count, buf);
    at += count;
    return count;
  };
  return static_cast<bool>(
      age::Decrypt(Background(), {identity}, in, [](std::string_view) { return Ok(); }));
}

TEST_P(KindSuite, NewThenUnchangedThenChanged) {
  RunOutcome first = Run();
  ASSERT_FALSE(first.Err) << first.Err.Message();
  EXPECT_EQ(Counts(first).BackedUp, 2);
  const std::string key = KeyOf("o/a");
  EXPECT_TRUE(h.sink->objects.contains(key)) << key;
  EXPECT_EQ(h.store->rows.at(RowOf("o/a")).Status, state::kOK);

  const size_t puts = h.sink->ops.size();
  RunOutcome again = Run();
  ASSERT_FALSE(again.Err) << again.Err.Message();
  EXPECT_EQ(Counts(again).Unchanged, 2);
  EXPECT_EQ(Counts(again).BackedUp, 0);
  EXPECT_EQ(h.sink->ops.size(), puts) << "an unchanged run stores nothing";

  GetParam().change(h, "o/b");
  RunOutcome changed = Run();
  ASSERT_FALSE(changed.Err) << changed.Err.Message();
  EXPECT_EQ(Counts(changed).BackedUp, 1);
  EXPECT_EQ(Counts(changed).Unchanged, 1);
  // The repositories' own counters know nothing of it but the push a kind
  // made with its repository needs.
  EXPECT_EQ(changed.Summary->BackedUp, TheKind().Planned() == Way::kWithRepository ? 1 : 0);
}

TEST_P(KindSuite, ItsOwnFailureFailsTheRunAndRemovesNothing) {
  auto copying = std::make_shared<CopyingSink>();
  h.UseSink(copying);
  const Options keep{.Keep = {.Last = 1}};
  ASSERT_FALSE(Run(keep).Err);
  h.listed[0].PushedAt = T(2);
  h.contents["o/a"] = "archive after a push";
  h.now = T(21);
  ASSERT_FALSE(Run(keep).Err);
  const int deletes = Deletes();
  ASSERT_GT(deletes, 0) << "a clean run drops o/a's generation before";

  h.listed[0].PushedAt = T(3);
  h.contents["o/a"] = "archive after another push";
  h.now = T(22);
  GetParam().fail(h, "o/b");
  RunOutcome failed = Run(keep);
  ASSERT_TRUE(failed.Err);
  EXPECT_TRUE(Is(failed.Err, ErrProblems)) << failed.Err.Message();
  EXPECT_THAT(failed.Err.Message(), HasSubstr("failed: 1"));
  EXPECT_EQ(Counts(failed).Failed, 1);
  EXPECT_EQ(h.store->rows.at(RowOf("o/b")).Status, state::kFailed);
  // A run that failed drops no generation and removes no key.
  EXPECT_EQ(Deletes(), deletes);
}

TEST_P(KindSuite, StoppedMidwayRecordsNoFailureAndRemovesNothing) {
  ASSERT_FALSE(Run().Err);
  auto [ctx, cancel] = WithCancel(Background());
  GetParam().on_read(h, [&cancel] { cancel(); });
  GetParam().change(h, "o/a");
  GetParam().change(h, "o/b");
  const RunOutcome stopped = h.engine.Run(ctx, GetParam().on({.Format = "bundle"}));
  EXPECT_TRUE(stopped.Err);
  EXPECT_EQ(Deletes(), 0);
  for (const char* repository : {"o/a", "o/b"})
    EXPECT_EQ(h.store->rows.at(RowOf(repository)).Status, state::kOK);
}

TEST_P(KindSuite, EncryptedItIsSealed) {
  auto identity = age::Identity::Generate();
  ASSERT_TRUE(identity.has_value());
  RunOutcome out = Run({.EncryptTo = {identity->PublicKey()}});
  ASSERT_FALSE(out.Err) << out.Err.Message();
  const std::string key = KeyOf("o/a");
  EXPECT_TRUE(h.sink->objects.contains(key)) << key;
  // Everything stored is sealed, the objects a manifest names too.
  for (const auto& [stored, sealed] : h.sink->objects) {
    SCOPED_TRACE(stored);
    EXPECT_TRUE(stored.ends_with(".age"));
    EXPECT_TRUE(OpensWith(*identity, sealed));
  }
}

// Turned on over a plain backup, encryption stores everything again sealed,
// and what was stored plain goes once the sealed copies are recorded.
TEST_P(KindSuite, EncryptionTurnedOnSealsWhatWasStoredPlain) {
  ASSERT_FALSE(Run().Err);
  auto identity = age::Identity::Generate();
  ASSERT_TRUE(identity.has_value());
  RunOutcome out = Run({.EncryptTo = {identity->PublicKey()}});
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(Counts(out).BackedUp, 2);
  EXPECT_TRUE(h.sink->objects.contains(KeyOf("o/a")));
  for (const auto& [stored, sealed] : h.sink->objects) {
    SCOPED_TRACE(stored);
    EXPECT_TRUE(stored.ends_with(".age"));
    EXPECT_TRUE(OpensWith(*identity, sealed));
  }
}

TEST_P(KindSuite, PrunedWithItsRepository) {
  const discovery::Repo b = h.listed.back();
  h.listed.pop_back();
  ASSERT_FALSE(Run().Err);
  const std::set<std::string> before_b = Stored();
  h.listed.push_back(b);
  ASSERT_FALSE(Run().Err);
  const std::set<std::string> with_b = Stored();
  ASSERT_TRUE(with_b.contains(KeyOf("o/b")));

  h.listed.pop_back();  // o/b is gone from GitHub
  h.engine.Lookup = [](const Context&, std::string_view) -> stw::Result<discovery::Lister::Found> {
    return discovery::Lister::Found{};
  };
  RunOutcome missing = Run();
  ASSERT_FALSE(missing.Err) << missing.Err.Message();
  EXPECT_EQ(Counts(missing).NewlyMissing, 1);
  EXPECT_EQ(Stored(), with_b) << "kept while it is only missing";

  h.now = T(20) + 48h;
  RunOutcome pruned = Run({.PruneDeleted = true, .PruneAfter = 24h, .MaxDeletions = 5});
  ASSERT_FALSE(pruned.Err) << pruned.Err.Message();
  EXPECT_EQ(Counts(pruned).Pruned, 1);
  EXPECT_EQ(pruned.Summary->Pruned, 1);
  // What o/b alone needed goes with it (objects its manifest named too);
  // what o/a needs, shared or not, stays.
  EXPECT_EQ(Stored(), before_b);
}

TEST_P(KindSuite, DryRunReportsItAndChangesNothing) {
  std::ostringstream out;
  RunOutcome dry = Run({.DryRun = true, .Out = &out});
  ASSERT_FALSE(dry.Err) << dry.Err.Message();
  EXPECT_EQ(Counts(dry).ToBackUp, 2);
  EXPECT_THAT(out.str(), HasSubstr(RowOf("o/a")));
  EXPECT_TRUE(h.sink->ops.empty());
  EXPECT_TRUE(h.store->rows.empty());
}

// Verify reads back what a run stored of it, and finds a stored key of it
// that no longer holds what was stored: its archive, or an object its
// manifest names.
TEST_P(KindSuite, VerifiedWholeAndItsDamageFound) {
  ASSERT_FALSE(Run().Err);
  std::string said;
  const auto verify = [this, &said] {
    std::ostringstream out;
    readback::StoredKinds stored = kinds::Stored();
    stored.push_back(std::make_shared<const NoteStored>());
    readback::Verifier verifier(out, *h.store, *h.sink, std::move(stored),
                                {stw::testing::FixtureGit(), {}, h.work.path().string()},
                                /*hash_only=*/true, {}, {});
    const Status verified = verifier.Run(Background(), {});
    said = out.str();
    return verified.has_value();
  };
  ASSERT_TRUE(verify()) << said;
  const state::Repo& row = h.store->rows.at(RowOf("o/a"));
  const std::vector<std::string> named = TheKind().KeysOf(row);
  const std::string damaged = named.empty() ? row.ArchiveKey : named.front();
  h.sink->objects.at(damaged) += "!";
  EXPECT_FALSE(verify());
  EXPECT_THAT(said, HasSubstr(damaged));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KindSuite,
    ::testing::Values(Toy(), Wiki(),
                      ReadInTheRun("Metadata", "metadata", "#metadata", RegisterMetadata),
                      ReadInTheRun("ReleaseAssets", "assets", "#assets", RegisterAssets), LFS()),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace stw::engine
