// The stages of a VerbamillChain run: the choice between the sequential
// drivers and the threaded ones.

#include "ChainStages.h"

#include "Map.h"
#include "Reduce.h"
#include "Suffle.h"

long long chain_map(const ChainRun &run, std::vector<ChainInput> *inputs,
                    routing::LoadTable *load) {
  (void)run;
  std::vector<MapInput> list;
  list.reserve(inputs->size());
  for (ChainInput &in : *inputs) {
    list.push_back({in.name.c_str(), in.fd});
    in.fd = -1;  // the stage closes it
  }
  return map_inputs(list.data(), static_cast<int>(list.size()), run.map_per_input, load);
}

void chain_shuffle(const ChainRun &run, int nmappers, int nreducers) {
  (void)run;
  verbamill_suffle(nmappers, nreducers);
}

void chain_reduce(const ChainRun &run, int fd_out, int nreducers) {
  (void)run;
  reduce_into(fd_out, nreducers);
}
