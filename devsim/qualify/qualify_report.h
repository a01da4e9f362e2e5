#pragma once

// The reports of `devsim qualify`: pure functions of the package, the
// profiles and the trial list, so that they can be checked against golden
// files without running a trial.

#include "devsim/qualify/qualify_model.h"

#include <string>
#include <vector>

namespace devsim_qualify {

// Trials and outcomes per profile and fault kind.
std::string Table(const std::vector<Profile> &profiles, const std::vector<Trial> &trials);
// "#3 mtd1 erase 0x0+65536 (zImage)"
std::string OpName(const FlashOp &o);
// Per profile, the operations at which a power cut left it unbootable, and
// whether the retry (after: the package run after the earlier one) repaired it.
std::string BrickWindow(const std::vector<Profile> &profiles, const std::vector<Trial> &trials, bool after = false);
// The trials along each profile's flash operations, in text.
std::string TextPicture(const std::vector<Profile> &profiles, const std::vector<Trial> &trials);
// The same as an SVG picture, one strip per profile in the profiles' order;
// earlier: the tag of the package whose clean run placed the trials (--after).
std::string Svg(const std::vector<Profile> &profiles, const std::vector<Trial> &trials,
                const std::string &earlier = "");
// summary.txt: the heading (package, plan, target), the table, the trials
// left out, the brick window, the text picture and the first bad trial with
// the commands that reproduce it.
std::string SummaryText(const QualifyRun &run, const Trial *firstBad, const std::vector<std::string> &repro);
// report.json
std::string ReportJson(const QualifyRun &run, int status, const Trial *firstBad, const std::vector<std::string> &repro);

} // namespace devsim_qualify
