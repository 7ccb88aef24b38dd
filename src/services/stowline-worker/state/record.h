// A state row's record as the sink keeps it beside the archives it
// describes: everything verify and restore read of the row (the archive,
// its chain and kept generations, the default branch, the manifests of
// release assets and LFS objects, the recipients), so that the sink alone,
// without the state file, brings every repository back as it was.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "services/stowline-worker/state/state.h"

namespace stw::state {

// The record format this worker writes; a record of a later one is
// refused rather than half read.
inline constexpr int64_t kRecordVersion = 1;

// A row's record is stored under its archive key with this after it.
inline constexpr std::string_view kRecordSuffix = ".record";

// Stored once every row of the sink's state has its record, so that a run
// after an upgrade writes the records of the rows recorded before, once.
inline constexpr std::string_view kRecordsMarker = "stowline.records";

// Where the record of the row whose archive is stored under archive_key
// goes.
std::string RecordKey(std::string_view archive_key);

// Whether key is a record's.
constexpr bool IsRecordKey(std::string_view key) {
  return key.size() > kRecordSuffix.size() && key.ends_with(kRecordSuffix);
}

// Whether the rows a and b have the same record: the fields a restore reads
// are equal. Compared on every save, so nothing is copied.
bool SameRecord(const Repo& a, const Repo& b);

// The record of a row that has an archive, as JSON that the same row always
// writes alike.
std::string FormatRecord(const Repo& row);

// The row a record describes, with only what it records (no status, no
// times of attempts); refuses a record of a later version, a member of the
// wrong kind, and a record without an archive key.
Result<Repo> ParseRecord(std::string_view text);

}  // namespace stw::state
