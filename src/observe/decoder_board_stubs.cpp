// Board and activity steps: recognised by the dispatch, filled in with the boards.
#include "observe/decoder.h"

namespace ostvald::observe {

// The bodies in this group are empty and their parameters unnamed: a call reads nothing from the
// message, takes no lock and changes no snapshot. Leaving the parameter without a name avoids
// unused-parameter warnings; give it a name when a body starts to read it.
void Decoder::ingestMemberList(const sfs::SFSObject&) {}
void Decoder::ingestVSDaily(const sfs::SFSObject&) {}
void Decoder::ingestAlliancePower(const sfs::SFSObject&) {}
void Decoder::ingestAllianceSearch(const sfs::SFSObject&) {}
void Decoder::ingestSkyshark(const sfs::SFSObject&) {}
void Decoder::ingestLeagueOpponent(const sfs::SFSObject&) {}
void Decoder::ingestLeagueOverview(const sfs::SFSObject&) {}
void Decoder::ingestLeagueStandings(const sfs::SFSObject&) {}
void Decoder::ingestMails(const sfs::SFSObject&) {}
void Decoder::ingestTrains(const sfs::SFSObject&) {}
void Decoder::ingestTruckBoard(const sfs::SFSObject&) {}
void Decoder::ingestOwnTrucks(const sfs::SFSObject&) {}
void Decoder::ingestTruckSend(const sfs::SFSObject&) {}
void Decoder::ingestDesertActivity(const sfs::SFSObject&) {}
void Decoder::ingestDesertBattleHistory(const sfs::SFSObject&) {}
void Decoder::ingestDesertTimes(const sfs::SFSObject&) {}
void Decoder::ingestDesertAssign(const sfs::SFSObject&) {}
void Decoder::ingestVirusInit(const sfs::SFSObject&) {}
void Decoder::ingestBattleTeamInfo(const sfs::SFSObject&) {}
void Decoder::ingestVirusEffectChange(const sfs::SFSObject&) {}
void Decoder::ingestVirusLighthouse(const sfs::SFSObject&) {}
void Decoder::ingestCanyonActInfo(const sfs::SFSObject&) {}
void Decoder::ingestCanyonPlayers(const sfs::SFSObject&) {}
void Decoder::ingestCanyonBattleHistory(const sfs::SFSObject&) {}
// Takes a finished record, not a message object, and keeps nothing of it. A body added here has to
// be cheap, since it would run for each record.
void Decoder::rememberRallyLeader(const Observation&) {}

}  // namespace ostvald::observe
