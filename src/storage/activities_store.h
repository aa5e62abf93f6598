// The canyon and desert battle events and the virus-resistance figures in the store. A save
// replaces what the snapshot carries and keeps what it does not: the event settings always,
// the time slots and the participants only when the snapshot has some.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "observe/activities.h"
#include "observe/virus.h"
#include "storage/store.h"

namespace ostvald::storage {

base::Status SaveCanyon(Store& store, const base::Context& ctx, observe::CanyonSnapshot snap);
base::Result<observe::CanyonSnapshot> LoadCanyon(Store& store, const base::Context& ctx);
base::Status SaveDesert(Store& store, const base::Context& ctx, observe::DesertSnapshot snap);
base::Result<observe::DesertSnapshot> LoadDesert(Store& store, const base::Context& ctx);

base::Status SaveVirus(Store& store, const base::Context& ctx, observe::VirusSnapshot snap);
// Never fails: nothing stored (or nothing readable) is the empty snapshot.
observe::VirusSnapshot LoadVirus(Store& store, const base::Context& ctx);
// Rows are written one by one; the first error stops and earlier rows stay written.
base::Status SaveInitiatorVirus(Store& store, const base::Context& ctx,
                                const std::vector<observe::InitiatorVirusSnapshot>& rows);
// Newest first. A scan error comes with the rows read so far.
struct InitiatorVirusRead {
  std::vector<observe::InitiatorVirusSnapshot> rows;
  base::Status status;
};
InitiatorVirusRead LoadInitiatorVirus(Store& store, const base::Context& ctx);

}  // namespace ostvald::storage
