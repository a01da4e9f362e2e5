#pragma once

// One qualification as a file (shard.tsv in its report folder): everything
// its reports are made of, so that `devsim qualify merge` rebuilds the report
// of the whole plan from the reports of its shards. Tab-separated records,
// one per line; tabs, newlines and backslashes in a field escaped.

#include "devsim/qualify/qualify_model.h"
#include "devsim/qualify/qualify_shard.h"

#include <string>
#include <vector>

namespace devsim_qualify {

std::string ShardText(const QualifyRun &run);
bool ParseShardText(const std::string &text, QualifyRun *run, std::string *why);

// The shards of one qualification, one of each K of the same N, from the
// same package, plan, profiles, --from-set values and target: the run of
// the whole plan. false with one line naming what differs.
bool MergeShards(const std::vector<QualifyRun> &shards, QualifyRun *merged, std::string *why);

// Trials in report order: by profile, kind and operation.
void SortTrials(std::vector<Trial> *trials);

} // namespace devsim_qualify
