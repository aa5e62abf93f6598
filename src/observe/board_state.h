// The decoder's board and activity snapshots, guarded by the decoder's mutex.
#pragma once

namespace ostvald::observe {

struct BoardState {};

}  // namespace ostvald::observe
