// Saving the alliance boards a decoder collected to the store.
#pragma once

#include "base/error.h"
#include "observe/decoder.h"
#include "storage/store.h"

namespace ostvald::capture {

// Saves each board the decoder holds, in a fixed order and only when it has content; stops
// at the first error ("save member list: <cause>", ...).
base::Status SaveBoards(storage::Store& store, const observe::Decoder& decoder);

// The live pass's board saves: the virus boards always, the bookkeeping boards when
// `bookkeeping` is set. The VS board is not among them (the live session saves it only when
// its signature changed). Errors are ignored: the next pass saves again.
void SaveLiveBoards(storage::Store& store, const observe::Decoder& decoder, bool bookkeeping);

}  // namespace ostvald::capture
