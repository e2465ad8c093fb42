// The network roads of the simulated car: a WiFi network at home with the
// cloud behind it, or a phone on the phone link whose application talks to
// the cloud for the unit. Either one serves the signed packages of one
// folder (every "*.tar.gz" in it, in name order) through a manifest the
// cloud hands out when the unit posts its interrogator log.
//
// In the ignition that carries the user's request the network (or phone)
// comes up and the user asks for an update on the screen; in later
// ignitions the network comes up again and nothing is asked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fake_peer.h"

namespace fakehttp {
class Server;
}

namespace simcar {

enum class Road { kCloud, kPhone };

struct RoadOptions {
  Road road = Road::kCloud;
  std::string packages;  // folder of the packages
  bool userRequest = false;
};

// Gives a unit without an ESN the car factory's identity: its ZellP keys and
// ESN in the provisioning store. A unit with an ESN keeps what it has.
bool GiveFactoryIdentity(std::string* error);
// The ESN that identity holds.
extern const char kFactoryEsn[];

// Starts `server` on 127.0.0.1 at the port kept in the unit's host-side
// state file `stateName`, so that a server keeps its address across the
// unit's ignitions, as a real one does (a bill of materials or a manifest
// kept over a power cut names it). The first start takes any free port and
// keeps it; a kept port is waited for a few seconds, and only when it
// cannot be had again does the server move. false when it cannot listen.
bool StartAtKeptPort(fakehttp::Server& server, const std::string& stateName);

// The packages of `dir` (the "*.tar.gz" files, by name); false with a
// reason when there is none or one cannot be read.
bool ReadPackages(const std::string& dir, std::vector<std::pair<std::string, std::string>>* packages,
                  std::string* error);

class NetworkRoad {
 public:
  explicit NetworkRoad(RoadOptions options);
  ~NetworkRoad();
  NetworkRoad(const NetworkRoad&) = delete;
  NetworkRoad& operator=(const NetworkRoad&) = delete;

  // Before the service starts: the unit's factory identity (ZellP keys and
  // ESN, when the unit has none), the vehicle behind the diagnostic
  // service, and the WiFi service with the cloud or the phone.
  bool Prepare(std::string* error);
  // Once the service is awake: the network joins (or the phone connects)
  // and, in the ignition with the user's request, the screen asks for an
  // update.
  bool Start(testing_support::FakePeer& hmi, std::string* error);

  // The service's queues this road's update runs on.
  static std::vector<const char*> Queues();

 private:
  bool CloudAnswers(const std::string& manifest, std::vector<std::string>* answers, std::string* error) const;

  struct Peers;
  RoadOptions m_options;
  std::string m_manifest;                  // what the cloud offers
  std::vector<std::string> m_packageNames;  // the packages it names
  std::unique_ptr<Peers> m_peers;
};

}  // namespace simcar
