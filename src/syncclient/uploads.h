// The uploads: each kind of data the store holds goes to its own endpoint with a body built
// here, through Client::request with the officer's access token, and is answered with an
// UploadResult. Empty data is not sent: such a call returns a zero result and no error.
// Every body carries a batch id, the SHA-256 of a kind prefix, a count or key and the
// current time, so a repeated upload of the same data carries a new id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_read.h"
#include "observe/observation.h"
#include "syncclient/client.h"

namespace ostvald::syncclient {

inline constexpr size_t kFormationBatchSize = 100;

struct UploadResult {
  int64_t uploaded = 0;
  std::string batch_id;
  std::string synced_at;
  bool operator==(const UploadResult&) const = default;
};
UploadResult UploadResultFromJson(const base::Json& j);

// Whether Upload sends the record: it has an owner uid, an alliance tag and a timestamp.
bool FormationUploadable(const observe::Observation& o);

// The trusted formation peaks, in batches of at most 100 in input order. Only records with
// an owner uid, an alliance tag and a timestamp are sent; with none left the upload fails
// with "no sanitized formations are available to sync". A failed batch stops the upload:
// after earlier successes the error reads "synced N formations then failed: <cause>".
// `progress`, when given, hears before each batch how many records were sent of how many.
using UploadProgress = std::function<void(size_t sent, size_t total)>;
base::Result<UploadResult> Upload(const Client& client, const base::Context& ctx, std::string_view access_token,
                                  const std::vector<observe::Observation>& observations,
                                  const UploadProgress& progress = {});

// The upload id of one formation: SHA-256 of owner uid, squad slot, march id, rally id and
// the observation time, joined with "|".
std::string FormationUploadId(const observe::Observation& o);
// One formation as the service takes it (the record must have passed the filter).
std::string FormationUploadRecordJson(const observe::Observation& o);

}  // namespace ostvald::syncclient
