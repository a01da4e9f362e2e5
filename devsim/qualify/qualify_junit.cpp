// A qualification as JUnit XML; see qualify_junit.h.
#include "devsim/qualify/qualify_junit.h"

#include "devsim/qualify/qualify_report.h"
#include "devsim/qualify/qualify_text.h"

namespace devsim_qualify {
namespace {

// An opIndex outside 1..ops.size(), such as 0 for the clean run, names the case "profile/kind/run"
// instead of an operation.
std::string CaseName(const Profile &profile, Kind kind, int op)
{
    std::string name = profile.name + "/" + KindName(kind) + "/";
    if (op < 1 || op > static_cast<int>(profile.ops.size()))
        return name + "run";
    return name + OpName(profile.ops[static_cast<size_t>(op - 1)]);
}

// In --after mode, an outcome fails unless AcceptableAfter accepts it. Otherwise only a false
// success, a brick or a hang fails.
bool Fails(Outcome outcome, bool after)
{
    if (after)
        return !AcceptableAfter(outcome);
    return outcome == Outcome::FalseSuccess || outcome == Outcome::Bricked || outcome == Outcome::Hang;
}

} // namespace

std::string JUnitXml(const QualifyRun &run, const ReproduceFn &reproduce)
{
    // --after mode is on exactly when an earlier package directory was given.
    const bool after = !run.earlier.dir.empty();
    std::string suites;
    int allTests = 0, allFailures = 0, allErrors = 0, allSkipped = 0;
    double allSeconds = 0;
    for (size_t p = 0; p < run.profiles.size(); ++p) {
        const Profile &profile = run.profiles[p];
        std::string cases;
        int tests = 0, failures = 0, errors = 0, skipped = 0;
        double seconds = 0;
        // Scans all trials once per profile and keeps only those whose profile index is p.
        for (const Trial &trial : run.trials) {
            if (trial.profile != static_cast<int>(p))
                continue;
            // A case's time includes the retry's seconds when a retry ran.
            const double spent = trial.run.seconds + (trial.retried ? trial.retry.seconds : 0);
            ++tests;
            seconds += spent;
            cases += Format("    <testcase classname=\"devsim.qualify.%s\" name=\"%s\" time=\"%.1f\">",
                            XmlEsc(profile.name).c_str(), XmlEsc(CaseName(profile, trial.kind, trial.opIndex)).c_str(),
                            spent);
            // An Error outcome is checked before Fails, so it is counted under errors and never
            // also under failures.
            if (trial.outcome == Outcome::Error) {
                ++errors;
                cases += "\n      <error message=\"" + XmlEsc(Info(trial.outcome).words) + "\">" + XmlEsc(trial.note) +
                         "</error>\n    ";
            } else if (Fails(trial.outcome, after)) {
                ++failures;
                std::string body = "fault: " + (trial.fault.empty() ? std::string("none") : trial.fault) + "\n";
                // In --after mode, trial.run is the earlier package's faulted run and trial.retry
                // is this package's run without a fault.
                if (after)
                    body += Format("%s's run: exit %d, %s\n%s's run: exit %d\n", run.earlier.tag.c_str(),
                                   trial.run.status, trial.after.bootable ? "bootable" : "unbootable",
                                   run.pkg.tag.c_str(), trial.retry.status);
                else if (trial.retried)
                    body +=
                        std::string("retry after a restart: ") + (trial.repaired ? "repaired" : "not repaired") + "\n";
                // Each reproducing command goes on its own line, indented by two spaces.
                body += "reproduce:\n";
                for (const std::string &command : reproduce(trial))
                    body += "  " + command + "\n";
                cases += "\n      <failure type=\"" + std::string(Info(trial.outcome).name) + "\" message=\"" +
                         XmlEsc(std::string(Info(trial.outcome).name) + ": " + Info(trial.outcome).words) + "\">" +
                         XmlEsc(body) + "</failure>\n    ";
            }
            cases += "</testcase>\n";
        }
        // A left-out trial counts as both a test and a skip, with time 0.
        for (const LeftOut &left : run.leftOut) {
            if (left.profile != static_cast<int>(p))
                continue;
            ++tests;
            ++skipped;
            cases += Format("    <testcase classname=\"devsim.qualify.%s\" name=\"%s\" time=\"0\">\n"
                            "      <skipped message=\"%s\"/>\n    </testcase>\n",
                            XmlEsc(profile.name).c_str(), XmlEsc(CaseName(profile, left.kind, left.opIndex)).c_str(),
                            XmlEsc(left.why).c_str());
        }
        // The suite's opening tag is built after its cases because its counts and time are only
        // known then.
        suites += Format("  <testsuite name=\"%s\" tests=\"%d\" failures=\"%d\" errors=\"%d\" skipped=\"%d\" "
                         "time=\"%.1f\">\n",
                         XmlEsc(profile.name).c_str(), tests, failures, errors, skipped, seconds) +
                  cases + "  </testsuite>\n";
        allTests += tests;
        allFailures += failures;
        allErrors += errors;
        allSkipped += skipped;
        allSeconds += seconds;
    }
    // The totals are the sums over the suites. In --after mode, the name reads "pkg after
    // earlier".
    return Format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<testsuites name=\"devsim qualify %s (%s plan, target %s)\" tests=\"%d\" failures=\"%d\" "
                  "errors=\"%d\" skipped=\"%d\" time=\"%.1f\">\n",
                  XmlEsc(run.pkg.tag + (after ? " after " + run.earlier.tag : "")).c_str(), XmlEsc(run.faults).c_str(),
                  XmlEsc(run.target).c_str(), allTests, allFailures, allErrors, allSkipped, allSeconds) +
           suites + "</testsuites>\n";
}

} // namespace devsim_qualify
