// sim/src/DspMemory.cpp - address decoding of the DSP's memory map.
//
// Context: called with the board's lock held.
// Depends on: the host's anonymous mappings (mmap) for the external memories.

#include "sim/DspMemory.h"

#include <sys/mman.h>

#include <cinttypes>
#include <new>

#include "sim/BoardMap.h"

namespace sim {

DspMemory::DspMemory(FaultReporter& faults)
    : m_faults(faults), m_emif(faults), m_internal(map::kDspInternalRamBytes / 4, 0) {}

void DspMemory::UnmapBlock::operator()(uint32_t* block) const { munmap(block, bytes); }

DspMemory::Block DspMemory::zeroed_block(uint32_t bytes) {
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return Block(static_cast<uint32_t*>(block), UnmapBlock{bytes});
}

// The word that backs an address of memory, or nullptr where nothing answers
// (a CE space not set up, or with nothing fitted). Faults for addresses
// outside every region.
uint32_t* DspMemory::word(uint32_t address, bool for_write) {
  if (address < map::kDspInternalRamBase + map::kDspInternalRamBytes) {
    return &m_internal[(address - map::kDspInternalRamBase) / 4];
  }
  if (address >= map::kDspCe0Base && address < map::kDspCe3Base + map::kDspCeSpaceBytes) {
    const uint32_t ce = (address - map::kDspCe0Base) / map::kDspCeSpaceBytes;
    const uint32_t offset = address - map::kDspCe1Base;
    if (ce == 1 && offset < map::kDspSdramBytes && m_emif.sdram_ready(1)) {
      if (!m_sdram) {
        m_sdram = zeroed_block(map::kDspSdramBytes);
      }
      return &m_sdram[offset / 4];
    }
    const uint32_t ce0Offset = address - map::kDspCe0Base;
    if (ce == 0 && ce0Offset < map::kDspCe0RamBytes && m_emif.holds_board_setup()) {
      if (!m_ce0Ram) {
        m_ce0Ram = zeroed_block(map::kDspCe0RamBytes);
      }
      return &m_ce0Ram[ce0Offset / 4];
    }
    ++m_lost;
    return nullptr;
  }
  m_faults.report("DSP %s at 0x%08" PRIX32 ": nothing is mapped there",
                  for_write ? "write" : "read", address);
  return nullptr;
}

bool DspMemory::fitted(uint32_t address, uint32_t bytes) {
  const uint64_t end = static_cast<uint64_t>(address) + bytes;
  auto inside = [&](uint64_t base, uint64_t size) { return address >= base && end <= base + size; };
  return inside(map::kDspInternalRamBase, map::kDspInternalRamBytes) ||
         inside(map::kDspCe0Base, map::kDspCe0RamBytes) ||
         inside(map::kDspCe1Base, map::kDspSdramBytes);
}

// One 32-bit read in the DSP's space.
uint32_t DspMemory::read(uint32_t address) {
  address &= ~3u;
  if (address >= map::kDspEmifBase && address < map::kDspEmifBase + m_emif.window_bytes()) {
    uint32_t value = 0;
    if (!m_emif.bus_read(address - map::kDspEmifBase, value)) {
      m_faults.report("DSP read at 0x%08" PRIX32 ": no EMIF register there", address);
    }
    return value;
  }
  const uint32_t* w = word(address, false);
  return w != nullptr ? *w : kFloatingBus;
}

// One 32-bit write in the DSP's space.
void DspMemory::write(uint32_t address, uint32_t value) {
  address &= ~3u;
  if (address >= map::kDspEmifBase && address < map::kDspEmifBase + m_emif.window_bytes()) {
    if (!m_emif.bus_write(address - map::kDspEmifBase, value)) {
      m_faults.report("DSP write at 0x%08" PRIX32 ": no EMIF register there", address);
    }
    return;
  }
  if (uint32_t* w = word(address, true)) *w = value;
}

}  // namespace sim
