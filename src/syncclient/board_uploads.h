// The uploads of the alliance boards and activities. Each sends one snapshot (or a map or
// list of them) to its endpoint only when it holds something, and returns the service's
// UploadResult; an unsent one returns a zero result and no error. Errors of the request
// are returned unchanged.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "observe/activities.h"
#include "observe/boards.h"
#include "observe/events.h"
#include "observe/league.h"
#include "observe/virus.h"
#include "syncclient/client.h"
#include "syncclient/uploads.h"

namespace ostvald::syncclient {

// Sent when it has participants. An empty battle day is derived (see BattleDayForUpload).
base::Result<UploadResult> UploadCanyon(const Client& client, const base::Context& ctx, std::string_view access_token,
                                  const observe::CanyonSnapshot& snapshot);
base::Result<UploadResult> UploadDesert(const Client& client, const base::Context& ctx, std::string_view access_token,
                                  const observe::DesertSnapshot& snapshot);
// Sent when days 1 to 7 hold at least one row.
base::Result<UploadResult> UploadVsDays(const Client& client, const base::Context& ctx, std::string_view access_token,
                                  const observe::VsDayMap& days);
// Sent when it has rows.
base::Result<UploadResult> UploadMemberList(const Client& client, const base::Context& ctx, std::string_view access_token,
                                      const observe::MemberListSnapshot& members);
// Sent when the map is not empty.
base::Result<UploadResult> UploadDonationWeeks(const Client& client, const base::Context& ctx, std::string_view access_token,
                                         const observe::DonationWeekMap& weeks);
// Sent when it has weeks, standing rows or an opponent.
base::Result<UploadResult> UploadLeague(const Client& client, const base::Context& ctx, std::string_view access_token,
                                  const observe::LeagueSnapshot& league);
base::Result<UploadResult> UploadTrains(const Client& client, const base::Context& ctx, std::string_view access_token,
                                  const observe::TrainsSnapshot& trains);
// Sent when it has board or own trucks.
base::Result<UploadResult> UploadTrucks(const Client& client, const base::Context& ctx, std::string_view access_token,
                                  const observe::TrucksSnapshot& trucks);
base::Result<UploadResult> UploadAlliancePower(const Client& client, const base::Context& ctx, std::string_view access_token,
                                         const observe::AlliancePowerBoard& board);
base::Result<UploadResult> UploadSkyshark(const Client& client, const base::Context& ctx, std::string_view access_token,
                                    const observe::SkysharkBoard& board);
base::Result<UploadResult> UploadEvents(const Client& client, const base::Context& ctx, std::string_view access_token,
                                  const observe::EventsSnapshot& events);
// Rows without a uid or without a resistance above 0 are dropped; sent when any remain.
base::Result<UploadResult> UploadVirusResistance(const Client& client, const base::Context& ctx, std::string_view access_token,
                                           const std::vector<observe::InitiatorVirusSnapshot>& rows);

// The battle day sent for a snapshot without one: the date at UTC−4 (the fixed zone "ET")
// of the first set time among team A's opening, the first slot's start, the snapshot's
// update time and now.
std::string BattleDayForUpload(base::Time team_a_open, base::Time first_slot_start, base::Time updated_at);

}  // namespace ostvald::syncclient
