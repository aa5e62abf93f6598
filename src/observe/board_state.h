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
  DonationWeekMap donationWeeks;  // by Monday key, at most kMaxDonationWeeks
  VSDayMap vsDays;                // by contest day
  AlliancePowerBoard alliancePower;
  SkysharkBoard skyshark;
  CanyonSnapshot canyon;
  DesertSnapshot desert;
  std::map<std::string, EventResult> events;  // by mail id
  base::Time eventsUpdated;
  LeagueSnapshot league;
  TrainsSnapshot trains;
  TrucksSnapshot trucks;
  VirusSnapshot virus;
  std::map<std::string, teamLeader> teamLeaders;                  // by rally id
  std::map<std::string, InitiatorVirusSnapshot> initiatorVirus;  // by account id
  std::map<std::string, int64_t> pendingTeamVR;                  // by rally id
};

}  // namespace ostvald::observe
