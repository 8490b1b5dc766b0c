# The report of bench/run.sh, from its raw results alone: the tables and the
# goals of one run, or two runs side by side. bench/report.sh runs it:
#
#   awk -f report.awk [-v plot=FILE.dat] scenarios.txt RUNS
#   awk -f report.awk scenarios.txt BEFORE AFTER
#
# scenarios.txt says which rows and goals there are and how each is labelled;
# a raw file holds "== SERVER.RUN" sections of "key value" lines, as the load
# generator printed them, and an "== meta" section about the run. Rows and
# goals of loads that a run did not run are left out.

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

function startTable(first, second, third) {
    lines = 0
    scenarioWidth = 16
    measureWidth = 44
    addLine("scenario", "measure", first, second, third)
}

function addLine(scenario, measure, first, second, third) {
    ++lines
    cell[lines, 1] = scenario; cell[lines, 2] = measure
    cell[lines, 3] = first; cell[lines, 4] = second; cell[lines, 5] = third
    if (length(scenario) > scenarioWidth) scenarioWidth = length(scenario)
    if (length(measure) > measureWidth) measureWidth = length(measure)
}

function dashes(count,    out) {
    out = ""
    while (length(out) < count) out = out "-"
    return out
}

function printTable(    i, format) {
    format = "| %-" scenarioWidth "s | %-" measureWidth "s | %14s | %14s | %8s |\n"
    for (i = 1; i <= lines; ++i) {
        printf format, cell[i, 1], cell[i, 2], cell[i, 3], cell[i, 4], cell[i, 5]
        if (i == 1) printf "|%s|%s|%s:|%s:|%s:|\n", dashes(scenarioWidth + 2), dashes(measureWidth + 2), dashes(15), dashes(15), dashes(9)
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

# Whether a file holds the load for this table: our server's results, or
# (natively) ncat's.
function inTable(file, table, run) {
    if (table == "wine") return has(file, "wine", run)
    return has(file, "quorvel", run) || has(file, "ncat", run)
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

function addRow(file, row, ours, run,    kind, mine, theirs, last) {
    kind = rowKind[row]
    mine = ourCell(file, row, ours, run)
    theirs = kind == "own" ? "-" : ourCell(file, row, "ncat", run)
    last = kind == "pair" ? ratio(mine, theirs) : "-"
    addLine(fill(loadLabel[loadIndex[run]], file, ours, run), fill(rowMeasure[row], file, ours, run), mine, theirs, last)
}

function addCompareRow(row, ours, run,    before, after, figures) {
    before = ourCell(1, row, ours, run)
    after = ourCell(2, row, ours, run)
    figures = has(2, ours, run) ? 2 : 1
    addLine(fill(loadLabel[loadIndex[run]], figures, ours, run), fill(rowMeasure[row], figures, ours, run), before,
            after, ratio(after, before))
}

# Each block of rows with the same runs, once for every load it matches.
function addRows(table, ours,    row, last, i, j) {
    for (row = 1; row <= rows; row = last + 1) {
        last = row
        while (last < rows && rowTable[last + 1] == rowTable[row] && rowRuns[last + 1] == rowRuns[row]) ++last
        if (rowTable[row] != table) continue
        for (i = 1; i <= loads; ++i) {
            if (!matches(loadRun[i], rowRuns[row])) continue
            if (!inTable(1, table, loadRun[i]) && !(comparing && inTable(2, table, loadRun[i]))) continue
            for (j = row; j <= last; ++j) {
                if (rowKind[j] ~ /^ratioOf:/ && ratioBase(j, loadRun[i]) == loadRun[i]) continue
                if (comparing) addCompareRow(j, ours, loadRun[i])
                else addRow(1, j, ours, loadRun[i])
            }
        }
    }
}

function anyInTable(file, table,    i) {
    for (i = 1; i <= loads; ++i) if (inTable(file, table, loadRun[i])) return 1
    return 0
}

# ---------------------------------------------------------------------------
# Goals

function goalLine(goal,    server, run, key, decimals, test, bound, mine, theirs, other, against, met) {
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
    } else {
        print "report.awk: unknown test " test > "/dev/stderr"
        return
    }
    split("", extra)
    extra["v"] = mine == "" ? "?" : mine
    extra["ncat"] = theirs == "" ? "?" : theirs
    extra["other"] = other == "" ? "?" : other
    extra["ratio"] = ratio(mine, against)
    extra["bound"] = bound
    print "- " fill(goalText[goal], 1, server, run) ": " (met ? "met" : "not met") " (" fill(goalFigure[goal], 1, server, run) ")"
    split("", extra)
}

# ---------------------------------------------------------------------------
# The plot's data: latency against receivers for the sparse loads over plain
# TCP.

function writePlotData(    i, run, server, key, line, servers, s, keys, k, rowsWritten, interval) {
    split("quorvel ncat wine", servers, " ")
    split("textP50Ms textP99Ms", keys, " ")
    rowsWritten = 0
    for (i = 1; i <= loads; ++i) {
        run = loadRun[i]
        if (loadArgs[i] !~ /--scenario sparse( |$)/ || loadArgs[i] ~ /(^| )--tls( |$)/ || !inTable(1, "native", run)) continue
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

function roundsLine(    i, run, names, count, rounds) {
    names = ""; count = 0
    for (i = 1; i <= loads; ++i) {
        run = loadRun[i]
        if (loadRounds[i] + 0 <= 1 || !has(1, "quorvel", run) && !has(1, "ncat", run)) continue
        rounds = value(1, "quorvel", run, "rounds")
        if (rounds == "") rounds = value(1, "ncat", run, "rounds")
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
        startTable(runName(1), runName(2), "ratio")
        addRows("native", "quorvel")
        printTable()
    }
    if (anyInTable(1, "wine") || anyInTable(2, "wine")) {
        print "Under Wine (quorvel.exe):"
        print ""
        startTable(runName(1), runName(2), "ratio")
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
