# The report of bench/run.sh, from its raw results alone: the tables and the
# goals of one run, or two runs side by side. bench/report.sh runs it:
#
#   awk -f report.awk [-v plot=FILE.dat] scenarios.txt RUNS
#   awk -f report.awk scenarios.txt BEFORE AFTER
#
# scenarios.txt says which rows and goals there are and how each is labelled;
# a raw file holds "== SERVER.RUN" sections of "key value" lines, as the load
# generator printed them, and an "== meta" section about the run; a load of
# several rounds has each round's as SERVER.RUN.rN besides. Rows and goals
# of loads that a run did not run are left out. The servers: quorvel, ncat,
# wine (quorvel.exe), websockify (Quorvel behind that bridge, for browsers)
# and baseline (another build of Quorvel, bench/run.sh --baseline).

function trim(text) {
    sub(/^[ \t]+/, "", text)
    sub(/[ \t]+$/, "", text)
    return text
}

# ---------------------------------------------------------------------------
# Reading

function readTableLine(line,    field, count, i, words, n) {
    if (line ~ /^[ \t]*(#|$)/) return
    count = split(line, field, "|")
    for (i = 1; i <= count; ++i) field[i] = trim(field[i])
    if (field[1] == "load") {
        ++loads
        loadRun[loads] = field[2]; loadServers[loads] = " " field[4] " "
        loadRounds[loads] = field[5]; loadLabel[loads] = field[7]; loadArgs[loads] = field[8]
        n = split(field[8], words, " ")
        for (i = 1; i < n; ++i) {
            if (words[i] ~ /^--/) argument[field[2], substr(words[i], 3)] = words[i + 1]
        }
    } else if (field[1] == "row") {
        ++rows
        rowTable[rows] = field[2]; rowRuns[rows] = field[3]; rowMeasure[rows] = field[4]
        rowKey[rows] = field[5]; rowDecimals[rows] = field[6]; rowKind[rows] = field[7]
    } else if (field[1] == "goal") {
        ++goals
        goalServer[goals] = field[2]; goalRun[goals] = field[3]; goalKey[goals] = field[4]
        goalDecimals[goals] = field[5]; goalTest[goals] = field[6]; goalBound[goals] = field[7]
        goalText[goals] = field[8]; goalFigure[goals] = field[9]
    }
}

function readRawLine(file, line,    space, key, name, dot) {
    if (line ~ /^== /) {
        name = substr(line, 4)
        dot = index(name, ".")
        section = dot > 0 ? substr(name, 1, dot - 1) SUBSEP substr(name, dot + 1) : name SUBSEP ""
        present[file, section] = 1
        return
    }
    space = index(line, " ")
    if (space == 0) return
    key = substr(line, 1, space - 1)
    raw[file, section, key] = substr(line, space + 1)
}

# ---------------------------------------------------------------------------
# Figures

function has(file, server, run) { return (file SUBSEP server SUBSEP run) in present }
function value(file, server, run, key) {
    return (file SUBSEP server SUBSEP run SUBSEP key) in raw ? raw[file, server, run, key] : ""
}
function meta(file, key) { return value(file, "meta", "", key) }
function isNumber(text) { return text ~ /^-?[0-9]+(\.[0-9]+)?$/ }

# A server that ended during a load is not served, unless the load was made
# to watch it under stress and says whether it survived.
function served(file, server, run) {
    if (value(file, server, run, "served") != "1") return 0
    return value(file, server, run, "serverAlive") != "0" || value(file, server, run, "survived") != ""
}

# The figure as the tables show it.
function shown(file, server, run, key, decimals,    figure) {
    if (!has(file, server, run)) return "-"
    if (!served(file, server, run)) return "not served"
    figure = value(file, server, run, key)
    if (figure == "" || figure == "-1.0000") return "-"
    if (figure == "never") return "never"
    return sprintf("%." decimals "f", figure)
}

function number(file, server, run, key, decimals,    figure) {
    figure = shown(file, server, run, key, decimals)
    return isNumber(figure) ? figure : ""
}

function yesNo(file, server, run, key,    figure) {
    if (!has(file, server, run)) return "-"
    figure = value(file, server, run, key)
    if (figure == "1") return "yes"
    if (figure == "0") return "no"
    return served(file, server, run) ? "-" : "not served"
}

function ratio(a, b,    r) {
    if (!isNumber(a) || !isNumber(b) || b + 0 == 0) return "-"
    r = a / b
    return sprintf((r < 0.1 && r > -0.1) ? "%.4f" : "%.2f", r)
}

function grouped(text,    whole, out) {
    if (!isNumber(text)) return text
    whole = sprintf("%d", text + 0)
    out = ""
    while (length(whole) > 3) {
        out = "," substr(whole, length(whole) - 2) out
        whole = substr(whole, 1, length(whole) - 3)
    }
    return whole out
}

# ---------------------------------------------------------------------------
# Labels: {name} is the load's argument, {@key} a figure of its results (from
# our server, else from ncat), {name} in extra[] what the caller set.

function placeholder(name, file, server, run,    key, form, colon, figure) {
    if (name in extra) return extra[name]
    if (substr(name, 1, 1) != "@") return (run SUBSEP name) in argument ? grouped(argument[run, name]) : "?"
    key = substr(name, 2)
    form = ""
    colon = index(key, ":")
    if (colon > 0) { form = substr(key, colon + 1); key = substr(key, 1, colon - 1) }
    if (form == "yes") return yesNo(file, server, run, key)
    if (form != "") return shown(file, server, run, key, form)
    figure = value(file, server, run, key)
    if (figure == "") figure = value(file, "ncat", run, key)
    return figure == "" ? "?" : grouped(figure)
}

function fill(text, file, server, run,    out, name) {
    out = ""
    while (match(text, /\{[^}]*\}/)) {
        out = out substr(text, 1, RSTART - 1)
        name = substr(text, RSTART + 1, RLENGTH - 2)
        text = substr(text, RSTART + RLENGTH)
        out = out placeholder(name, file, server, run)
    }
    return out text
}

# ---------------------------------------------------------------------------
# Tables: lines are gathered first, so that the columns fit the longest label.
# Three figures a line (ours, theirs, the ratio), or six where two sides are
# held against each other with their rounds (startSidesTable).

function startTable(first, second, third) {
    lines = 0
    columns = 5
    split("16 44 14 14 8", width, " ")
    addLine("scenario", "measure", first, second, third)
}

function startSidesTable(first, second) {
    lines = 0
    columns = 8
    split("16 44 14 14 8 17 17 12", width, " ")
    addLine("scenario", "measure", first, second, "ratio", first " rounds", second " rounds", "within noise")
}

function addLine(scenario, measure, first, second, third, fourth, fifth, sixth,    i) {
    ++lines
    cell[lines, 1] = scenario; cell[lines, 2] = measure
    cell[lines, 3] = first; cell[lines, 4] = second; cell[lines, 5] = third
    cell[lines, 6] = fourth; cell[lines, 7] = fifth; cell[lines, 8] = sixth
    for (i = 1; i <= 2; ++i) if (length(cell[lines, i]) > width[i]) width[i] = length(cell[lines, i])
    for (i = 6; i <= columns; ++i) if (length(cell[lines, i]) > width[i]) width[i] = length(cell[lines, i])
}

function dashes(count,    out) {
    out = ""
    while (length(out) < count) out = out "-"
    return out
}

function printTable(    i, j, rule) {
    for (i = 1; i <= lines; ++i) {
        printf "| %-" width[1] "s | %-" width[2] "s |", cell[i, 1], cell[i, 2]
        for (j = 3; j <= columns; ++j) printf " %" width[j] "s |", cell[i, j]
        printf "\n"
        if (i > 1) continue
        rule = "|" dashes(width[1] + 2) "|" dashes(width[2] + 2) "|"
        for (j = 3; j <= columns; ++j) rule = rule dashes(width[j] + 1) ":|"
        print rule
    }
    print ""
}

function globRegex(glob) {
    gsub(/\./, "\\.", glob)
    gsub(/\*/, ".*", glob)
    gsub(/\?/, ".", glob)
    return "^(" glob ")$"
}

function matches(run, runs,    patterns, count, i) {
    count = split(runs, patterns, " ")
    for (i = 1; i <= count; ++i) if (run ~ globRegex(patterns[i])) return 1
    return 0
}

# A load of browsers: its receivers join over WebSocket.
function browsersLoad(run) { return loadArgs[loadIndex[run]] ~ /(^| )--websocket-port / }

# The server each table holds ours against.
function peerOf(table) { return table == "websocket" ? "websockify" : "ncat" }

# Whether a file holds the load for this table: our server's results, or
# its peer's (natively, ncat's; for browsers, websockify's). Loads of
# browsers have their own table.
function inTable(file, table, run) {
    if (table == "wine") return has(file, "wine", run)
    if (table == "websocket") return browsersLoad(run) && (has(file, "quorvel", run) || has(file, "websockify", run))
    if (browsersLoad(run)) return 0
    return has(file, "quorvel", run) || has(file, "ncat", run) || has(file, "baseline", run)
}

# The run that a ratioOf row holds this run against: its RUN, where a * in
# it stands for what the one * of the row's RUNS matched in this run's name.
function ratioBase(row, run,    base, star, at, prefix, suffix, part) {
    base = substr(rowKind[row], 9)
    star = index(base, "*")
    at = index(rowRuns[row], "*")
    if (star == 0 || at == 0) return base
    prefix = substr(rowRuns[row], 1, at - 1)
    suffix = substr(rowRuns[row], at + 1)
    part = substr(run, length(prefix) + 1, length(run) - length(prefix) - length(suffix))
    return substr(base, 1, star - 1) part substr(base, star + 1)
}

# The figure in our server's column.
function ourCell(file, row, ours, run,    kind, key, decimals) {
    kind = rowKind[row]; key = rowKey[row]; decimals = rowDecimals[row]
    if (kind == "served") return !has(file, ours, run) ? "-" : served(file, ours, run) ? "yes" : "not served"
    if (kind == "yesno") return yesNo(file, ours, run, key)
    if (kind ~ /^ratioOf:/) {
        return ratio(shown(file, ours, run, key, decimals), shown(file, ours, ratioBase(row, run), key, decimals))
    }
    return shown(file, ours, run, key, decimals)
}

function addRow(file, row, ours, run, table,    kind, mine, theirs, last) {
    kind = rowKind[row]
    mine = ourCell(file, row, ours, run)
    theirs = kind == "own" ? "-" : ourCell(file, row, peerOf(table), run)
    last = kind == "pair" ? ratio(mine, theirs) : "-"
    addLine(fill(loadLabel[loadIndex[run]], file, ours, run), fill(rowMeasure[row], file, ours, run), mine, theirs, last)
}

# The rounds of a figure, as "least-most" (and in roundsLow, roundsHigh);
# "-" for a figure of one round, or of a kind that has none.
function roundsRange(file, server, run, row) {
    if (rowKind[row] !~ /^(pair|own)$/) return "-"
    return roundsOf(file, server, run, rowKey[row], rowDecimals[row])
}

function roundsOf(file, server, run, key, decimals,    r, figure, count) {
    count = 0
    for (r = 1; r <= 50 && has(file, server, run ".r" r); ++r) {
        figure = number(file, server, run ".r" r, key, decimals)
        if (figure == "") return "-"
        if (count == 0 || figure + 0 < roundsLow) roundsLow = figure + 0
        if (count == 0 || figure + 0 > roundsHigh) roundsHigh = figure + 0
        ++count
    }
    if (count < 2) return "-"
    return sprintf("%." decimals "f-%." decimals "f", roundsLow, roundsHigh)
}

# Whether two medians differ by no more than the wider of the two sides'
# spreads over their rounds: what the machine moved each side by.
function withinNoise(a, b, spreadA, spreadB,    spread, gap) {
    if (!isNumber(a) || !isNumber(b) || spreadA == "" || spreadB == "") return "-"
    spread = spreadA > spreadB ? spreadA : spreadB
    gap = b - a
    if (gap <= spread && -gap <= spread) return "yes"
    return gap > 0 ? "no, higher" : "no, lower"
}

# One measure from two sides: (file A, server A) and (file B, server B), B
# over A, with each side's rounds when it had several.
function addSidesRow(row, run, fileA, serverA, fileB, serverB,    a, b, rangeA, rangeB, spreadA, spreadB, figures) {
    a = ourCell(fileA, row, serverA, run)
    b = ourCell(fileB, row, serverB, run)
    rangeA = roundsRange(fileA, serverA, run, row); spreadA = rangeA == "-" ? "" : roundsHigh - roundsLow
    rangeB = roundsRange(fileB, serverB, run, row); spreadB = rangeB == "-" ? "" : roundsHigh - roundsLow
    figures = has(fileB, serverB, run) ? fileB : fileA
    addLine(fill(loadLabel[loadIndex[run]], figures, serverB, run), fill(rowMeasure[row], figures, serverB, run), a, b,
            ratio(b, a), rangeA, rangeB, withinNoise(a, b, spreadA, spreadB))
}

# Each block of rows with the same runs, once for every load it matches:
# ours beside the table's peer, or (sides) two sides of ours.
function addRows(table, ours, sides,    row, last, i, j, run) {
    for (row = 1; row <= rows; row = last + 1) {
        last = row
        while (last < rows && rowTable[last + 1] == rowTable[row] && rowRuns[last + 1] == rowRuns[row]) ++last
        if (rowTable[row] != table) continue
        for (i = 1; i <= loads; ++i) {
            run = loadRun[i]
            if (!matches(run, rowRuns[row])) continue
            if (!inTable(1, table, run) && !(comparing && inTable(2, table, run))) continue
            if (sides == "baseline" && !has(1, "baseline", run)) continue
            for (j = row; j <= last; ++j) {
                if (rowKind[j] ~ /^ratioOf:/ && ratioBase(j, run) == run) continue
                if (comparing) addSidesRow(j, run, 1, ours, 2, ours)
                else if (sides == "baseline") addSidesRow(j, run, 1, "baseline", 1, ours)
                else addRow(1, j, ours, run, table)
            }
        }
    }
}

function anyInTable(file, table,    i) {
    for (i = 1; i <= loads; ++i) if (inTable(file, table, loadRun[i])) return 1
    return 0
}

function anyOf(file, server,    i) {
    for (i = 1; i <= loads; ++i) if (has(file, server, loadRun[i])) return 1
    return 0
}

# ---------------------------------------------------------------------------
# Goals

function goalLine(goal,    server, run, key, decimals, test, bound, mine, theirs, other, against, met, peer,
                  range, otherRange, spread, otherSpread) {
    server = goalServer[goal]; run = goalRun[goal]; key = goalKey[goal]
    decimals = goalDecimals[goal]; test = goalTest[goal]; bound = goalBound[goal]
    if (!has(1, server, run)) return
    mine = number(1, server, run, key, decimals)
    theirs = number(1, "ncat", run, key, decimals)
    if (test == "atMost") met = mine != "" && mine + 0 <= bound + 0
    else if (test == "atLeast") met = mine != "" && mine + 0 >= bound + 0
    else if (test == "atMostTimesNcat" || test == "belowNcat") {
        if (!has(1, "ncat", run)) return
        against = theirs
        if (test == "belowNcat") met = mine != "" && (theirs == "" || mine + 0 < theirs + 0)
        else met = mine != "" && theirs != "" && mine + 0 <= bound * theirs
    } else if (test ~ /^atMostTimesRun:/) {
        if (!has(1, server, substr(test, 16))) return
        other = number(1, server, substr(test, 16), key, decimals)
        against = other
        met = mine != "" && other != "" && mine + 0 <= bound * other
    } else if (test ~ /^belowServer:/) {
        if (!has(1, substr(test, 13), run)) return
        peer = number(1, substr(test, 13), run, key, decimals)
        against = peer
        met = mine != "" && (peer == "" || mine + 0 < peer + 0)
        if (peer == "") peer = shown(1, substr(test, 13), run, key, decimals)
    } else if (test ~ /^withinNoiseOf:/) {
        if (!has(1, server, substr(test, 15))) return
        other = number(1, server, substr(test, 15), key, decimals)
        against = other
        range = roundsOf(1, server, run, key, decimals); spread = range == "-" ? "" : roundsHigh - roundsLow
        otherRange = roundsOf(1, server, substr(test, 15), key, decimals)
        otherSpread = otherRange == "-" ? "" : roundsHigh - roundsLow
        met = withinNoise(other, mine, otherSpread, spread) == "yes"
    } else {
        print "report.awk: unknown test " test > "/dev/stderr"
        return
    }
    split("", extra)
    extra["v"] = mine == "" ? "?" : mine
    extra["ncat"] = theirs == "" ? "?" : theirs
    extra["other"] = other == "" ? "?" : other
    extra["peer"] = peer == "" ? "?" : peer
    extra["range"] = range == "" ? "?" : range
    extra["otherRange"] = otherRange == "" ? "?" : otherRange
    extra["ratio"] = ratio(mine, against)
    extra["bound"] = bound
    print "- " fill(goalText[goal], 1, server, run) ": " (met ? "met" : "not met") " (" fill(goalFigure[goal], 1, server, run) ")"
    split("", extra)
}

# ---------------------------------------------------------------------------
# The plot's data: latency against receivers for the sparse loads over plain
# TCP, without browsers.

function writePlotData(    i, run, server, key, line, servers, s, keys, k, rowsWritten, interval) {
    split("quorvel ncat wine", servers, " ")
    split("textP50Ms textP99Ms", keys, " ")
    rowsWritten = 0
    for (i = 1; i <= loads; ++i) {
        run = loadRun[i]
        if (loadArgs[i] !~ /--scenario sparse( |$)/ || loadArgs[i] ~ /(^| )--(tls|websocket-port)( |$)/) continue
        if (!inTable(1, "native", run)) continue
        if (rowsWritten == 0) {
            interval = argument[run, "interval-ms"]
            print "# One sender, a 64-byte text every " interval " ms: time until the last receiver has it" > plot
            print "# receivers quorvel_p50 quorvel_p99 ncat_p50 ncat_p99 wine_p50 wine_p99 (ms; ? = not served or not run)" > plot
        }
        line = argument[run, "receivers"]
        for (s = 1; s <= 3; ++s) for (k = 1; k <= 2; ++k) {
            server = servers[s]; key = keys[k]
            line = line " " (number(1, server, run, key, 4) == "" ? "?" : number(1, server, run, key, 4))
        }
        print line > plot
        ++rowsWritten
    }
    if (rowsWritten > 0) close(plot)
}

# ---------------------------------------------------------------------------
# The report

function roundsLine(    i, run, names, count, rounds, found) {
    names = ""; count = 0
    if (meta(1, "roundsForAll") != "") {
        print "Every load: the median of " meta(1, "roundsForAll") " rounds, round by round across the loads, " \
              "the servers alternating."
        return
    }
    for (i = 1; i <= loads; ++i) {
        run = loadRun[i]
        found = value(1, "quorvel", run, "rounds")
        if (found == "") found = value(1, "ncat", run, "rounds")
        if (found + 0 <= 1) continue
        rounds = found
        names = names (count++ > 0 ? ", " : "") fill(loadLabel[i], 1, "quorvel", run)
    }
    if (count > 0) print names ": the median of " rounds " rounds that alternate the servers."
}

function cpuLine(    i, run, tick, seconds) {
    tick = meta(1, "tickMs")
    for (i = 1; i <= loads; ++i) {
        run = loadRun[i]
        if (loadArgs[i] !~ /--scenario idle( |$)/ || !inTable(1, "native", run)) continue
        seconds = argument[run, "seconds"]
        print "Server CPU comes from /proc in ticks of " tick " ms: over the " seconds " s of idle, steps of " \
              tick / seconds / 10 "% of a core."
        return
    }
}

function reportOne(    goal) {
    print "Quorvel beside ncat --broker, " meta(1, "date") (meta(1, "label") != "" ? ", run \"" meta(1, "label") "\"" : "")
    print meta(1, "machine") ", " meta(1, "source")
    if (meta(1, "only") != "") print "Only these loads: " meta(1, "only") "."
    print "Linux loads " meta(1, "linuxSeconds") "s, Wine loads " meta(1, "wineSeconds") "s. One run on a shared machine: medians and ratios count."
    roundsLine()
    cpuLine()
    print "\"never\": a p50 or p99 that falls on texts that never reached every receiver."
    print ""
    if (anyInTable(1, "native")) {
        startTable("quorvel", "ncat", "ratio")
        addRows("native", "quorvel")
        printTable()
    }
    if (anyInTable(1, "websocket")) {
        print "Browsers (receivers over WebSocket, the sender over TCP): Quorvel's own (--websocket) beside " \
              "websockify in front of Quorvel's TCP port; the bridge's CPU (all its processes) counted with the server's:"
        print ""
        startTable("quorvel", "websockify", "ratio")
        addRows("websocket", "quorvel")
        printTable()
    }
    if (anyOf(1, "baseline")) {
        print "This build beside the baseline (" meta(1, "baseline") "), the same loads in the same run; ratio: " \
              "this one over the baseline; rounds: the least and the most of each side's; within noise: the medians " \
              "apart by no more than the wider of the two sides' spreads:"
        print ""
        startSidesTable("baseline", "quorvel")
        addRows("native", "quorvel", "baseline")
        printTable()
    }
    if (anyInTable(1, "wine")) {
        print "Under Wine (" (meta(1, "sourceExe") != "" ? meta(1, "sourceExe") : "quorvel.exe") "; CPU and memory of the program and its wineserver; ncat from the run above):"
        print ""
        startTable("quorvel.exe", "ncat", "ratio")
        addRows("wine", "wine")
        printTable()
    }
    print "Goals:"
    print ""
    for (goal = 1; goal <= goals; ++goal) goalLine(goal)
    if (plot != "") writePlotData()
}

function runName(file) { return meta(file, "label") != "" ? meta(file, "label") : "run " file }

# When and what a run measured, from what its meta section holds.
function runSummary(file,    keys, count, i, out, text) {
    count = split("date source sourceExe", keys, " ")
    out = ""
    for (i = 1; i <= count; ++i) {
        text = meta(file, keys[i])
        if (text != "") out = out (out == "" ? "" : ", ") text
    }
    return out == "" ? "no record of when or what" : out
}

function reportTwo(    file) {
    print "Quorvel, two runs side by side; ratio: the second over the first."
    for (file = 1; file <= 2; ++file) print "- " runName(file) ": " runSummary(file)
    print ""
    if (anyInTable(1, "native") || anyInTable(2, "native")) {
        startSidesTable(runName(1), runName(2))
        addRows("native", "quorvel")
        printTable()
    }
    if (anyInTable(1, "websocket") || anyInTable(2, "websocket")) {
        print "Browsers:"
        print ""
        startSidesTable(runName(1), runName(2))
        addRows("websocket", "quorvel")
        printTable()
    }
    if (anyInTable(1, "wine") || anyInTable(2, "wine")) {
        print "Under Wine (quorvel.exe):"
        print ""
        startSidesTable(runName(1), runName(2))
        addRows("wine", "wine")
        printTable()
    }
}

FNR == 1 { ++files }
files == 1 { readTableLine($0); next }
{ readRawLine(files - 1, $0) }

END {
    for (i = 1; i <= loads; ++i) loadIndex[loadRun[i]] = i
    comparing = files == 3
    if (comparing) reportTwo()
    else reportOne()
}
