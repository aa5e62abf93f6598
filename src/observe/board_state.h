// Every board and activity snapshot the decoder keeps. The decoder owns one BoardState and
// guards it with its own mutex; nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/time.h"
#include "observe/activities.h"
#include "observe/boards.h"
#include "observe/events.h"
#include "observe/league.h"
#include "observe/virus.h"

namespace ostvald::observe {

struct BoardState {
  MemberListSnapshot members;
  DonationWeekMap donation_weeks;  // by Monday key, at most kMaxDonationWeeks
  VsDayMap vs_days;                // by contest day
  AlliancePowerBoard alliance_power;
  SkysharkBoard skyshark;
  CanyonSnapshot canyon;
  DesertSnapshot desert;
  std::map<std::string, EventResult> events;  // by mail id
  base::Time events_updated;
  LeagueSnapshot league;
  TrainsSnapshot trains;
  TrucksSnapshot trucks;
  VirusSnapshot virus;
  std::map<std::string, TeamLeader> team_leaders;                  // by rally id
  std::map<std::string, InitiatorVirusSnapshot> initiator_virus;  // by account id
  std::map<std::string, int64_t> pending_team_vr;                  // by rally id
};

}  // namespace ostvald::observe
