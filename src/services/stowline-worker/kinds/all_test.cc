// The kinds as the engine backs them up and as readback reads them back are
// one list: the same kinds in the same order, each telling its rows apart
// from a repository's alike.
#include "services/stowline-worker/kinds/all.h"

#include <gtest/gtest.h>

#include <string>

namespace stw::kinds {
namespace {

TEST(KindsTest, TheEngineAndReadbackRegisterTheSameKinds) {
  const engine::KindList engine_kinds = All();
  const readback::StoredKinds stored = Stored();
  ASSERT_EQ(engine_kinds.size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(engine_kinds[i]->RowSuffix(), stored[i]->RowSuffix()) << i;
    // A kind restored as a repository of its own records a repository's
    // format; every other records its own word.
    if (stored[i]->Restored() != readback::Place::kOwnRepository) {
      EXPECT_EQ(engine_kinds[i]->Format(), stored[i]->Format()) << engine_kinds[i]->Id();
    }
  }
}

TEST(KindsTest, ARowNamesTheRepositoryItIsKeptBeside) {
  const engine::KindList engine_kinds = All();
  const readback::StoredKinds stored = Stored();
  const struct {
    std::string name, repository;
    bool kind;
  } cases[] = {
      {"acme/alpha#metadata", "acme/alpha", true},   {"acme/alpha.wiki", "acme/alpha", true},
      {"acme/alpha#assets", "acme/alpha", true},     {"acme/alpha#lfs", "acme/alpha", true},
      {"acme/alpha.meta", "acme/alpha.meta", false},  // a repository's own name
      {"acme/alpha", "acme/alpha", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readback::RepositoryOf(stored, c.name), c.repository) << c.name;
    EXPECT_EQ(engine::ParentOf(engine_kinds, c.name), c.repository) << c.name;
    EXPECT_EQ(readback::StoredKindOf(stored, c.name) != nullptr, c.kind) << c.name;
    EXPECT_EQ(engine::KindOf(engine_kinds, c.name) != nullptr, c.kind) << c.name;
  }
}

}  // namespace
}  // namespace stw::kinds
