// CProbeRatioSource.h - what the unit conversion needs of the selected probe.
//
// The node "current_probe/object" names the probe whose nucleus the
// instrument measures. Its value is always a CProbeRatioSource* converted to
// void* (null when no probe is selected); a class that stores another
// pointer type there breaks the rule below. Code that needs the peripheral
// object behind it converts back with dynamic_cast.
//
// Lifetime rule (the selected probe is read by one thread while another may
// replace and delete it):
//   * Publish and unpublish only with PublishSelectedProbe (Units.h), which
//     writes the node under ParameterTreeLock.
//   * Read the ratio only with ReadSelectedProbeRatio (Units.h): it reads the
//     node and calls GetGyroRatio() within one hold of ParameterTreeLock, and
//     keeps no pointer after the lock is released.
//   * A probe object is destroyed only after it has been unpublished (the
//     node set to another probe or to null). The unpublishing write takes
//     ParameterTreeLock, so once it returns no reader can still be using the
//     old object.
//   * GetGyroRatio() takes no lock (it runs under ParameterTreeLock, and the
//     peripherals' lock comes before the tree lock) and returns a value fixed
//     for the object's life, so no other thread writes what it reads.
//
// Context: implemented by the peripheral classes; called from any thread
// under ParameterTreeLock.
// Depends on: nothing.
#pragma once

namespace NV3318 {

class CProbeRatioSource {
 public:
  virtual ~CProbeRatioSource() = default;

  // Gyromagnetic ratio of the probe's nucleus in hertz per tesla.
  virtual double GetGyroRatio() const = 0;
};

}  // namespace NV3318
