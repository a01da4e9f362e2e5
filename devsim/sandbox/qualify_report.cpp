// The reports of `devsim qualify`, each a function of the package, the
// profiles and the trial list alone: the summary (table, power-cut brick
// window, text picture, first bad trial), the SVG picture and the JSON.
#include "devsim/sandbox/qualify_report.h"

#include "devsim/sandbox/qualify_text.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace devsim_qualify {

namespace {

// Tally of one profile's trials of one kind. `by` is indexed by the Outcome's enum value, and
// `repaired` is the sum of `t.repaired` over those trials.
struct Counts {
    int trials = 0;
    int by[kOutcomes] = {};
    int repaired = 0;
};

// Scans the whole trial list on every call and matches `profile` as an int index into the profiles
// list. A kind with no trials gives all zeros.
Counts CountTrials(const std::vector<Trial> &trials, size_t profile, Kind k) {
    Counts c;
    for (const auto &t : trials) {
        if (t.profile != static_cast<int>(profile) || t.kind != k)
            continue;
        c.trials++;
        c.by[static_cast<int>(t.outcome)]++;
        c.repaired += t.repaired;
    }
    return c;
}

// Mark for the ops axis of the text picture: lower case for a write to a listed partition, upper
// case for an erase, and '#' for a FIS rewrite. An unlisted partition gives '?', and toupper
// leaves that as '?' for an erase too.
char PartChar(const FlashOp &o) {
    if (o.op == "setfisentry")
        return '#';
    char c = '?';
    if (o.part == "RedBoot") c = 'b';
    else if (o.part == "zImage") c = 'k';
    else if (o.part == "rd.gz") c = 'r';
    else if (o.part == "vendor") c = 'v';
    else if (o.part == "RedBoot Config") c = 'c';
    else if (o.part == "FIS Directory") c = 'f';
    return o.op == "erase" ? static_cast<char>(toupper(c)) : c;
}

// Bar colour for an operation in the SVG. Every part not listed, "FIS Directory" included, falls
// through to the last colour.
const char *PartColour(const std::string &part) {
    if (part == "RedBoot") return "#8d6e63";
    if (part == "zImage") return "#42a5f5";
    if (part == "rd.gz") return "#66bb6a";
    if (part == "vendor") return "#ffa726";
    if (part == "RedBoot Config") return "#ab47bc";
    return "#ef5350";
}


// Each image as tagged, and what it is for this package: new, old,
// unchanged (the package ships what was there), corrupt (no complete known
// image) or other (a known image of neither).
std::string StateJson(const Profile &pr, const State &s) {
    std::string o = "{\"bootable\": " + std::string(s.bootable ? "true" : "false") +
                    ", \"boot_check\": " + JsonStr(s.bootCheck) + ", \"progress\": " + JsonStr(s.progress) +
                    ", \"images\": {";
    bool first = true;
    for (const auto &[k, v] : s.images) {
        auto nt = pr.newTag.find(k);
        auto ot = pr.oldTag.find(k);
        const bool isNew = nt != pr.newTag.end() && nt->second == v;
        const bool isOld = ot != pr.oldTag.end() && ot->second == v;
        // The empty tag is tested first, so a damaged image is "corrupt" whatever the tag maps
        // hold. For example, with newTag "v5.1" and oldTag "factory", a held "v5.1" is "new". If
        // the package ships the tag that was already there, both match and the image is
        // "unchanged".
        const char *is = v.empty() ? "corrupt" : isNew && isOld ? "unchanged" : isNew ? "new" : isOld ? "old" : "other";
        o += (first ? "" : ", ") + JsonStr(k) + ": {\"image\": " + JsonStr(v) + ", \"is\": " + JsonStr(is) + "}";
        first = false;
    }
    return o + "}}";
}

} // namespace

// One row per profile for each of clean, fail, bitflip and powercut, printed even when it has no
// trials. Bad and wear trials are not in this table.
std::string Table(const std::vector<Profile> &profiles, const std::vector<Trial> &trials) {
    std::string s = Format("%-13s %-9s %6s %5s %5s %7s %7s %5s %5s %8s\n", "profile", "fault", "trials", "new", "safe",
                           "false-ok", "bricked", "mixed", "hang", "repaired");
    for (size_t p = 0; p < profiles.size(); ++p) {
        for (Kind k : {Kind::Clean, Kind::Fail, Kind::Bitflip, Kind::Powercut}) {
            const Counts c = CountTrials(trials, p, k);
            auto n = [&](Outcome o) { return c.by[static_cast<int>(o)]; };
            // The hang column also counts Error outcomes. Repairs only mean something for power
            // cuts, so other rows print "-". The `to_string` temporary lives until the end of the
            // full expression, so its `c_str` stays valid inside Format.
            s += Format("%-13s %-9s %6d %5d %5d %8d %7d %5d %5d %8s\n", profiles[p].name.c_str(), KindName(k), c.trials,
                        n(Outcome::New), n(Outcome::Safe), n(Outcome::FalseSuccess), n(Outcome::Bricked),
                        n(Outcome::Mixed), n(Outcome::Hang) + n(Outcome::Error),
                        k == Kind::Powercut ? std::to_string(c.repaired).c_str() : "-");
        }
    }
    return s;
}

// For example, index 7, dev mtd3, op write, offset 0x0, length 131072 and part zImage give "#7
// mtd3 write 0x0+131072 (zImage)".
std::string OpName(const FlashOp &o) {
    return Format("#%d %s %s %s+%llu (%s)", o.index, o.dev.c_str(), o.op.c_str(), o.offset.c_str(),
                  static_cast<unsigned long long>(o.length), o.part.c_str());
}

// For each profile, lists the power-cut trials whose state after the run does not boot, and says
// whether the retry repaired each one.
std::string BrickWindow(const std::vector<Profile> &profiles, const std::vector<Trial> &trials) {
    std::string s;
    for (size_t p = 0; p < profiles.size(); ++p) {
        int tried = 0;
        std::vector<std::string> bricking;
        for (const auto &t : trials) {
            if (t.profile != static_cast<int>(p) || t.kind != Kind::Powercut)
                continue;
            tried++;
            if (!t.after.bootable)
                bricking.push_back(OpName(profiles[p].ops[t.op - 1]) + (t.repaired ? ", retry repaired" : ", retry did not repair"));
        }
        // The percentage is guarded against zero trials. The last figure is the size of the whole
        // clean run, so a line can read "bricks at 3 of 12 operations tried (25%) of 40".
        s += Format("%-13s power cut bricks at %zu of %d operations tried (%.0f%%) of %zu\n", profiles[p].name.c_str(),
                    bricking.size(), tried, tried ? 100.0 * bricking.size() / tried : 0.0, profiles[p].ops.size());
        for (const auto &b : bricking)
            s += "              " + b + "\n";
    }
    return s;
}

std::string TextPicture(const std::vector<Profile> &profiles, const std::vector<Trial> &trials) {
    const int width = 64;
    std::string s;
    for (size_t p = 0; p < profiles.size(); ++p) {
        const auto &ops = profiles[p].ops;
        const int n = static_cast<int>(ops.size());
        s += Format("%s: %d flash operations\n", profiles[p].name.c_str(), n);
        if (n == 0) {
            continue;
        }
        // The picture is at most 64 columns wide. With 64 or fewer ops, each op has a column of
        // its own.
        const int cols = std::min(width, n);
        // Maps a 1-based op index to a column, clamped to the last one. For example, with 200 ops
        // and 64 columns, op 1 goes to column 0, op 100 to 99*64/200 = 31, and op 200 to 63.
        auto col = [&](int opIndex) { return std::min(cols - 1, (opIndex - 1) * cols / n); };
        std::string axis(cols, ' ');
        for (const auto &o : ops) {
            char &c = axis[col(o.index)];
            // The first op in a column sets its mark, but a FIS rewrite always overwrites it, so a
            // '#' is never hidden by a neighbour.
            if (c == ' ' || o.op == "setfisentry")
                c = PartChar(o);
        }
        s += Format("  %-9s|%s|\n", "ops", axis.c_str());
        // Clean trials get no row here, and neither do bad or wear trials.
        for (Kind k : {Kind::Fail, Kind::Bitflip, Kind::Powercut}) {
            std::string row(cols, ' ');
            std::vector<int> sev(cols, -1);
            for (const auto &t : trials) {
                if (t.profile != static_cast<int>(p) || t.kind != k)
                    continue;
                int c = col(t.op);
                // `sev` starts at -1, so any trial marks its column. The worst outcome wins by
                // kOutcomeInfo severity: false success 5, bricked 4, hang 3, mixed 2, safe and
                // error 1, new 0. On a tie the earlier trial keeps the column.
                if (Info(t.outcome).severity > sev[c]) {
                    sev[c] = Info(t.outcome).severity;
                    row[c] = Info(t.outcome).mark;
                }
            }
            s += Format("  %-9s|%s|\n", KindName(k), row.c_str());
        }
    }
    s += "  ops: b k r v c f = RedBoot zImage rd.gz vendor config directory (upper case: erase), # FIS rewrite\n";
    s += "  trials: = new images  o failed safely  ~ failed, not all old  X bricked  ! false success  H hung\n";
    return s;
}

std::string Svg(const std::vector<Profile> &profiles, const std::vector<Trial> &trials) {
    const double left = 110, plotW = 860, stripH = 96, top = 40;
    // Each profile gets a 96-unit strip below a 40-unit title band, with 60 units for the legend
    // under the last strip.
    const double height = top + stripH * profiles.size() + 60;
    std::string s = Format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                           "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"11\">\n",
                           left + plotW + 20, height, left + plotW + 20, height);
    s += Format("<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n"
                "<text x=\"10\" y=\"22\" font-size=\"14\" font-weight=\"bold\">Trials per flash operation of the "
                "clean run</text>\n");
    for (size_t p = 0; p < profiles.size(); ++p) {
        const auto &pr = profiles[p];
        const double y0 = top + stripH * p;
        const int n = static_cast<int>(pr.ops.size());
        s += Format("<g class=\"strip\" data-profile=\"%s\">\n", XmlEsc(pr.name).c_str());
        s += Format("<text x=\"10\" y=\"%.0f\" font-weight=\"bold\">%s</text>\n", y0 + 18, XmlEsc(pr.name).c_str());
        s += Format("<text x=\"10\" y=\"%.0f\" fill=\"#555\">%d ops</text>\n", y0 + 32, n);
        s += Format("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"12\" fill=\"#eeeeee\"/>\n", left, y0 + 6, plotW);
        // Width of one op's slot, for example 860/40 = 21.5. With no ops the full width is used,
        // though nothing is drawn.
        const double w = n > 0 ? plotW / n : plotW;
        auto x = [&](int idx) { return left + (idx - 1) * w; };
        for (const auto &o : pr.ops) {
            // FIS rewrites are drawn as black bars across almost the whole strip, at least 1.5
            // wide so they stay visible when slots are narrow, and carry OpName as a tooltip.
            if (o.op == "setfisentry") {
                s += Format("<rect x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"%.0f\" fill=\"#000000\"><title>%s</title></rect>\n",
                            x(o.index), y0 + 2, std::max(w, 1.5), stripH - 16, XmlEsc(OpName(o)).c_str());
                continue;
            }
            // Other ops are thin coloured bars at least 0.5 wide. Erases are drawn at 0.4 opacity
            // to set them apart from writes.
            s += Format("<rect x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"12\" fill=\"%s\" opacity=\"%s\"/>\n",
                        x(o.index), y0 + 6, std::max(w, 0.5), PartColour(o.part), o.op == "erase" ? "0.4" : "1");
        }
        const Kind kinds[] = {Kind::Fail, Kind::Bitflip, Kind::Powercut};
        for (int r = 0; r < 3; ++r) {
            const double ry = y0 + 30 + r * 18;
            s += Format("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\" fill=\"#555\">%s</text>\n", left - 6, ry + 9,
                        KindName(kinds[r]));
            s += Format("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"#dddddd\"/>\n", left, ry + 6,
                        left + plotW, ry + 6);
            for (const auto &t : trials) {
                // Trials with an op below 1 have no position on the axis, so they are not drawn.
                if (t.profile != static_cast<int>(p) || t.kind != kinds[r] || t.op < 1)
                    continue;
                // Each trial's circle sits at the centre of its op's slot.
                const double cx = x(t.op) + w / 2;
                s += Format("<circle class=\"trial\" cx=\"%.2f\" cy=\"%.0f\" r=\"4\" fill=\"%s\"><title>%s at %s: %s</title></circle>\n",
                            cx, ry + 6, Info(t.outcome).colour, KindName(t.kind),
                            XmlEsc(OpName(pr.ops[t.op - 1])).c_str(), Info(t.outcome).words);
            }
        }
        s += "</g>\n";
    }
    // legend
    double ly = top + stripH * profiles.size() + 14, lx = 10;
    for (Outcome o : {Outcome::New, Outcome::Safe, Outcome::Mixed, Outcome::Bricked, Outcome::FalseSuccess,
                      Outcome::Hang}) {
        s += Format("<circle cx=\"%.0f\" cy=\"%.0f\" r=\"4\" fill=\"%s\"/><text x=\"%.0f\" y=\"%.0f\">%s</text>\n",
                    lx + 4, ly, Info(o).colour, lx + 12, ly + 4, Info(o).words);
        // The next legend entry is placed by guessing the text's width at 6.2 units per character,
        // plus 30. The Error outcome has no legend entry.
        lx += 30 + 6.2 * strlen(Info(o).words);
    }
    ly += 20;
    lx = 10;
    for (const char *part : {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config"}) {
        s += Format("<rect x=\"%.0f\" y=\"%.0f\" width=\"10\" height=\"10\" fill=\"%s\"/><text x=\"%.0f\" y=\"%.0f\">%s</text>\n",
                    lx, ly - 5, PartColour(part), lx + 14, ly + 4, part);
        lx += 30 + 6.2 * strlen(part);
    }
    s += Format("<rect x=\"%.0f\" y=\"%.0f\" width=\"3\" height=\"10\" fill=\"#000000\"/><text x=\"%.0f\" y=\"%.0f\">"
                "FIS rewrite (pale: erase, full: write)</text>\n",
                lx, ly - 5, lx + 8, ly + 4);
    s += "</svg>\n";
    return s;
}

std::string ReportJson(const Package &pkg, const std::string &faults, double elapsed, int status,
                       const std::vector<Profile> &profiles, const std::vector<Trial> &trials, const Trial *firstBad,
                       const std::vector<std::string> &repro) {
    // JSON is built by hand. Every string value goes through JsonStr, and commas are placed with
    // first-element flags.
    std::string j = "{\n  \"package\": " + JsonStr(pkg.dir) + ",\n  \"tag\": " + JsonStr(pkg.tag) +
                    ",\n  \"faults\": " + JsonStr(faults) + Format(",\n  \"seconds\": %.1f,\n  \"exit_status\": %d,\n", elapsed, status);
    j += "  \"profiles\": [";
    for (size_t p = 0; p < profiles.size(); ++p) {
        const auto &pr = profiles[p];
        j += std::string(p ? "," : "") + "\n    {\"profile\": " + JsonStr(pr.name) + ", \"ops\": [";
        for (size_t i = 0; i < pr.ops.size(); ++i) {
            const auto &o = pr.ops[i];
            j += Format("%s\n      {\"index\": %d, \"dev\": %s, \"op\": %s, \"offset\": %s, \"length\": %llu, \"part\": %s}",
                        i ? "," : "", o.index, JsonStr(o.dev).c_str(), JsonStr(o.op).c_str(), JsonStr(o.offset).c_str(),
                        static_cast<unsigned long long>(o.length), JsonStr(o.part).c_str());
        }
        j += "],\n     \"summary\": {";
        bool firstKind = true;
        for (Kind k : {Kind::Clean, Kind::Fail, Kind::Bitflip, Kind::Powercut}) {
            const Counts c = CountTrials(trials, p, k);
            j += std::string(firstKind ? "" : ", ") + JsonStr(KindName(k)) + Format(": {\"trials\": %d", c.trials);
            firstKind = false;
            // Unlike the text table, the JSON lists all seven outcomes separately under their
            // kOutcomeInfo names, Error included.
            for (int o = 0; o < kOutcomes; ++o)
                j += ", " + JsonStr(Info(static_cast<Outcome>(o)).name) + Format(": %d", c.by[o]);
            j += Format(", \"retry_repaired\": %d}", c.repaired);
        }
        // The brick window holds the op indexes of the power-cut trials left unbootable, in
        // trial-list order, with the number of power cuts tried.
        j += "},\n     \"brick_window\": [";
        int tried = 0;
        bool firstB = true;
        for (const auto &t : trials)
            if (t.profile == static_cast<int>(p) && t.kind == Kind::Powercut) {
                tried++;
                if (!t.after.bootable) {
                    j += Format("%s%d", firstB ? "" : ", ", t.op);
                    firstB = false;
                }
            }
        j += Format("], \"powercut_tried\": %d,\n     \"trials\": [", tried);
        bool firstT = true;
        // Every trial of this profile is listed in list order, whatever its kind, including bad
        // and wear.
        for (const auto &t : trials) {
            if (t.profile != static_cast<int>(p))
                continue;
            j += std::string(firstT ? "" : ",") + "\n      {\"kind\": " + JsonStr(KindName(t.kind)) +
                 Format(", \"op\": %d, \"fault\": ", t.op) + JsonStr(t.fault) +
                 Format(", \"exit_status\": %d, \"hung\": %s, \"seconds\": %.1f, \"outcome\": ", t.run.status,
                        t.run.timedOut ? "true" : "false", t.run.seconds) +
                 JsonStr(Info(t.outcome).name) + ", \"after\": " + StateJson(pr, t.after);
            // The retry object appears only for trials that were retried.
            if (t.retried)
                j += Format(", \"retry\": {\"exit_status\": %d, \"hung\": %s, \"repaired\": %s, \"after\": ",
                            t.retry.status, t.retry.timedOut ? "true" : "false", t.repaired ? "true" : "false") +
                     StateJson(pr, t.afterRetry) + "}";
            if (!t.note.empty())
                j += ", \"note\": " + JsonStr(t.note);
            j += "}";
            firstT = false;
        }
        j += "]}";
    }
    j += "\n  ],\n  \"first_bad\": ";
    // A null `firstBad` becomes JSON null and `repro` is ignored. Otherwise `firstBad->profile`
    // indexes `profiles`.
    if (firstBad) {
        j += "{\"profile\": " + JsonStr(profiles[firstBad->profile].name) + ", \"kind\": " +
             JsonStr(KindName(firstBad->kind)) + Format(", \"op\": %d, \"reproduce\": [", firstBad->op);
        for (size_t i = 0; i < repro.size(); ++i)
            j += (i ? ", " : "") + JsonStr(repro[i]);
        j += "]}";
    } else {
        j += "null";
    }
    j += "\n}\n";
    return j;
}

std::string SummaryText(const Package &pkg, const std::string &faults, double elapsed,
                        const std::vector<Profile> &profiles, const std::vector<Trial> &trials, const Trial *firstBad,
                        const std::vector<std::string> &repro) {
    // The report is the header line, then the table, the brick window and the text picture, and
    // last the first bad trial, if there is one.
    std::string text = "Package " + pkg.dir + " (" + pkg.tag + "), " + faults + " fault plan, " +
                       std::to_string(trials.size()) + " trials in " + Duration(elapsed) + "\n\n";
    text += Table(profiles, trials) + "\n" + BrickWindow(profiles, trials) + "\n" + TextPicture(profiles, trials);
    if (firstBad) {
        const auto &pr = profiles[firstBad->profile];
        // An op of 0 prints " run" instead of an operation. An empty progress prints "none", and
        // the boot-check label appears only when there is a boot check. The temporary built from "
        // at " and OpName lives until Format returns.
        text += Format("\nFIRST BAD TRIAL: %s, %s%s: %s (exit %d, progress %s%s%s)\n", pr.name.c_str(),
                       KindName(firstBad->kind),
                       firstBad->op ? (" at " + OpName(pr.ops[firstBad->op - 1])).c_str() : " run",
                       Info(firstBad->outcome).words, firstBad->run.status,
                       firstBad->after.progress.empty() ? "none" : firstBad->after.progress.c_str(),
                       firstBad->after.bootCheck.empty() ? "" : "; boot-check: ",
                       firstBad->after.bootCheck.c_str());
        text += "reproduce with:\n";
        for (const auto &r : repro)
            text += "  " + r + "\n";
        // Printed only when that trial's appliance directory was kept.
        if (!firstBad->dir.empty())
            text += "its appliance is kept in " + firstBad->dir + "\n";
    }
    return text;
}

} // namespace devsim_qualify
