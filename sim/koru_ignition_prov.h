// The factory's WiFi provisioning road of the simulated car. The unit has
// the car factory's identity (ZellP keys and ESN, as on the network roads);
// in the ignition of the request a diagnostic tester behind the diagnostic
// service sends command 146, the WiFi service offers the factory access
// point and reports the connection, and a provisioning server on 127.0.0.1
// (named by the unit's "/fs/rwdata/wprov.cfg") hands out the bill of
// materials of the signed packages of one folder (every "*.tar.gz", in
// name order) for the car's VIN and the factory's ESN and serves them.
// In later ignitions the tester stays silent.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace simcar {

struct ProvisioningOptions {
  std::string packages;        // folder of the packages
  bool testerRequest = false;  // the tester sends command 146 in this ignition
};

class ProvisioningRoad {
 public:
  explicit ProvisioningRoad(ProvisioningOptions options);
  ~ProvisioningRoad();
  ProvisioningRoad(const ProvisioningRoad&) = delete;
  ProvisioningRoad& operator=(const ProvisioningRoad&) = delete;

  // Before the service starts: the unit's identity, the provisioning server
  // with the packages and the unit's server file, the WiFi service, the
  // tester on the diagnostic service's queue.
  bool Prepare(std::string* error);
  // Once the service is awake: the tester's command 146, in the ignition
  // of the request.
  bool Start(std::string* error);
  // Why the server provisioned nothing ("" when it did not refuse).
  std::string Refusal() const;

  // The service's queues this road runs on.
  static std::vector<const char*> Queues();

 private:
  struct Peers;
  ProvisioningOptions m_options;
  std::unique_ptr<Peers> m_peers;
};

}  // namespace simcar
