// Kinds registered by the test alone, which no product file knows of, are
// restored beside their repository, into it, or checked with the objects
// their manifest names: readback goes by the kinds it is given.
#include "services/stowline-worker/readback/stored_kind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/text/strings.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/readback/restorer.h"
#include "services/stowline-worker/readback/stored_fixture_test.h"
#include "services/stowline-worker/readback/verifier.h"

namespace stw::readback::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

Status Write(const fs::path& path, const std::string& content) {
  std::ofstream file(path);
  file << content;
  file.close();
  if (!file) return Fail(Errorf("write {}", path.string()));
  return Ok();
}

// "#notes": a text file restored beside its repository as NOTES.txt; its
// archive must start with "notes:", and each line after it is the key of a
// note stored on its own.
class Notes final : public StoredKind {
 public:
  std::string_view RowSuffix() const override { return "#notes"; }
  Place Restored() const override { return Place::kBeside; }
  std::string_view Format() const override { return "notes"; }
  std::string_view DirectorySuffix() const override { return ".notes"; }
  Status Check(const std::string& path) const override {
    STW_ASSIGN_OR_RETURN(const std::string text, ReadText(path));
    if (!text.starts_with("notes:")) return Fail(Errorf("no notes"));
    return Ok();
  }
  bool NamesObjects() const override { return true; }
  Result<std::vector<StoredObject>> ObjectsOf(const state::Repo& row) const override {
    std::vector<StoredObject> objects;
    for (const std::string& key : text::Split(row.RemoteRefs, '\n'))
      objects.push_back({"note " + key, key, 4, crypto::Sha256Hex("note")});
    return objects;
  }
  std::string_view ObjectNoun(size_t count) const override { return count == 1 ? "note" : "notes"; }
  Status Unpack(const Context& /*ctx*/, const Unpacking& unpacking) const override {
    STW_ASSIGN_OR_RETURN(const std::string text, ReadText(unpacking.source));
    STW_TRY(Write(unpacking.staging / "NOTES.txt", text));
    unpacking.notes.push_back("NOTES.txt is restored in " + unpacking.target.string());
    return Ok();
  }
  std::string_view NotesHeading() const override { return "Notes restored:"; }
};

// "#extra": what its row records, written into its repository's restored
// bundle as EXTRA.
class Extra final : public StoredKind {
 public:
  std::string_view RowSuffix() const override { return "#extra"; }
  Place Restored() const override { return Place::kInto; }
  std::string_view Format() const override { return "extra"; }
  Status Unpack(const Context& /*ctx*/, const Unpacking& unpacking) const override {
    return Write(unpacking.staging / "EXTRA", unpacking.row.RemoteRefs);
  }
};

class StoredKindTest : public StoredFixture {
 protected:
  StoredKinds Kinds() const {
    return {std::make_shared<const Extra>(), std::make_shared<const Notes>()};
  }

  // o/r's bundle, its notes and its extra.
  void Record(const std::string& notes, const std::string& named) {
    Save(Row("o/r", Put("o__r.bundle", history().full[3])));
    state::Repo row = Row("o/r#notes", Put("o__r.notes.txt", notes));
    row.ArchiveFormat = "notes";
    row.RemoteRefs = named;
    Save(row);
    state::Repo extra = Row("o/r#extra", Put("o__r.extra.txt", "extra"));
    extra.ArchiveFormat = "extra";
    extra.RemoteRefs = "what the extra row records";
    Save(extra);
  }
};

TEST_F(StoredKindTest, EachKindIsRestoredWhereItSays) {
  Record("notes: the first", "");
  const fs::path to = dir_ / "restored";
  Restorer restorer(out_, *store_, sink_, Kinds(), Maker(), {.to = to.string()});
  const Status restored = restorer.Run(Background(), {});
  ASSERT_TRUE(restored.has_value()) << restored.error().Message() << "\n" << out_.str();

  const fs::path notes = to / "o" / "r.notes";
  EXPECT_THAT(LineOf("o/r#notes", "o__r.notes.txt"), StartsWith("restored "));
  EXPECT_EQ(stw::testing::ReadFile((notes / "NOTES.txt").string()), "notes: the first");
  EXPECT_EQ(stw::testing::ReadFile((to / "o" / "r.git" / "EXTRA").string()),
            "what the extra row records");
  EXPECT_THAT(out_.str(), HasSubstr("Restored 2 of 2 repositories"));
  EXPECT_THAT(out_.str(),
              HasSubstr("\nNotes restored:\n  NOTES.txt is restored in " + notes.string() + "\n"));

  // What is restored into its repository is listed with it, not on its own.
  out_.str("");
  ASSERT_TRUE(restorer.List(Background(), {}).has_value());
  EXPECT_THAT(out_.str(), HasSubstr("o/r#notes "));
  EXPECT_THAT(out_.str(), Not(HasSubstr("o/r#extra")));
}

TEST_F(StoredKindTest, AKindIsCheckedWithTheObjectsItsManifestNames) {
  const struct {
    std::string name, notes, named;
    std::string result, detail;  // of o/r#notes's line
  } cases[] = {
      {"Good", "notes: two", "o__r.note-1\no__r.note-2", "ok", "current: 2 notes checked"},
      {"NoteMissing", "notes: one", "o__r.note-3", "missing", "note o__r.note-3 (o__r.note-3): "},
      {"ManifestBroken", "not notes", "o__r.note-1", "corrupt",
       "its manifest does not parse: no notes"},
  };
  for (const auto& c : cases) {
    out_.str("");
    sink_.objects.clear();
    Record(c.notes, c.named);
    Put("o__r.note-1", "note");
    Put("o__r.note-2", "note");
    Verifier verifier(out_, *store_, sink_, Kinds(), Maker(), false, {}, {});
    const Status verified = verifier.Run(Background(), {});

    EXPECT_THAT(LineOf("o/r#notes", "o__r.notes.txt"), StartsWith(c.result + " ")) << c.name << "\n"
                                                                                   << out_.str();
    EXPECT_THAT(LineOf("o/r#notes", "o__r.notes.txt"), HasSubstr(c.detail)) << c.name;
    if (c.result == "ok") {
      EXPECT_TRUE(verified.has_value()) << c.name << "\n" << out_.str();
      continue;
    }
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(cli::ExitCode(verified.error()), 1);
    // Made again with the repository it is kept beside.
    EXPECT_THAT(out_.str(), HasSubstr("run --only o/r --force\n")) << c.name;
  }
}

}  // namespace
}  // namespace stw::readback::testing
