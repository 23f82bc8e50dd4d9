// The test binary's entry point. Started again with QZ_CASE_PROBE set, it
// prints what the case operations give in the environment it was started
// with (see CaseRulesIgnoreTheEnvironment) instead of running tests.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "CaseProbe.h"

int main(int argc, char **argv) {
  if (getenv("QZ_CASE_PROBE") != nullptr) {
    const std::string report = qz::test::caseProbeReport();
    fwrite(report.data(), 1, report.size(), stdout);
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
