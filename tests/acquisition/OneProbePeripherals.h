// OneProbePeripherals.h - the acquisition's view of the peripherals with a
// single test probe: it is found at its own channel and selecting it makes
// it the selected probe.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "CTestProbe.h"
#include "Host/acquisition/AcquisitionFlows.h"
#include "Host/acquisition/CAcqPeripherals.h"
#include "parameters/Units.h"

namespace acqtest {

class OneProbe : public NV3318::CAcqPeripherals {
 public:
  explicit OneProbe(std::shared_ptr<dsptest::CTestProbe> probe) : m_probe(std::move(probe)) {}
  NV3318::PeripheralRef FindByPath(const std::string& path) override {
    return path == m_probe->GetChannel().GetText() ? m_probe : nullptr;
  }
  NV3318::PeripheralRef FindByChannel(const NV3318::CNV3318Channel& channel) override {
    return FindByPath(channel.GetText());
  }
  int SelectChannel(const NV3318::CNV3318Channel& channel,
                    NV3318::PeripheralRef& selected) override {
    selected = FindByChannel(channel);
    if (!selected) return 29;
    return PublishSelectedProbe(m_probe.get());
  }

 private:
  std::shared_ptr<dsptest::CTestProbe> m_probe;
};

}  // namespace acqtest
