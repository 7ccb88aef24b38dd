#include "services/stowline-worker/kinds/metadata_stored.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/files/fd.h"
#include "platform/text/quote.h"
#include "services/stowline-worker/metadata/fetcher.h"
#include "services/stowline-worker/metadata/page.h"
#include "services/stowline-worker/settings/metadata.h"

namespace stw::kinds {

namespace fs = std::filesystem;

std::string_view MetadataStored::RowSuffix() const { return settings::kMetadataSuffix; }
std::string_view MetadataStored::Format() const { return settings::kMetadataFormat; }

Status MetadataStored::Check(const std::string& path) const {
  STW_TRY(metadata::ReadArchiveFile(path));
  return Ok();
}

Status MetadataStored::Unpack(const Context& /*ctx*/, const readback::Unpacking& unpacking) const {
  STW_ASSIGN_OR_RETURN(metadata::Files files, metadata::ReadArchiveFile(unpacking.source));
  // Beside the documents, the page that shows them all.
  files.emplace(std::string(metadata::kMetadataPage),
                metadata::RenderPage(ParentOf(unpacking.row.DisplayName), files));
  for (const auto& [name, content] : files) {
    // The worker writes only relative names without "..": anything else
    // is no archive of its own.
    const fs::path relative(name);
    if (relative.is_absolute() ||
        std::any_of(relative.begin(), relative.end(), [](const fs::path& p) { return p == ".."; }))
      return Fail(Errorf("the archive names {}, outside its directory", text::Quote(name)));
    const fs::path path = unpacking.staging / relative;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Fail(Errorf("create {}: {}", path.parent_path().string(), ec.message()));
    STW_ASSIGN_OR_RETURN(const files::UniqueFd fd,
                         files::Open(path.string(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    STW_TRY(files::WriteAll(fd.get(), content, path.string()));
  }
  return Ok();
}

}  // namespace stw::kinds
