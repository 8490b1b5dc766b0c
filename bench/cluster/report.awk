# The report of bench/cluster/run.sh from its raw results alone:
#
#   awk -f report.awk [-v plot=FILE.dat] loads.txt RUNS
#
# loads.txt groups the loads: in each group, the one with one relay is held
# against the one whose relays form a room. RUNS holds "== RUN" sections of
# "key value" lines, as quorvel_cluster_load printed them, and "== meta".

function trim(text) {
    sub(/^[ \t]+/, "", text)
    sub(/[ \t]+$/, "", text)
    return text
}

function readLoad(line,    field, count, i, words, n) {
    if (line ~ /^[ \t]*(#|$)/) return
    count = split(line, field, "|")
    for (i = 1; i <= count; ++i) field[i] = trim(field[i])
    if (field[1] != "load") return
    run = field[2]; group = field[3]
    if (!(group in groupSeen)) { groupSeen[group] = 1; groupOrder[++groups] = group }
    if (field[4] + 0 == 1) alone[group] = run
    else { room[group] = run; roomRelays[group] = field[4] }
    n = split(field[6], words, " ")
    for (i = 1; i < n; ++i) if (words[i] ~ /^--/) argument[run, substr(words[i], 3)] = words[i + 1]
}

function readRaw(line,    space) {
    if (line ~ /^== /) { section = substr(line, 4); present[section] = 1; return }
    space = index(line, " ")
    if (space > 0) raw[section, substr(line, 1, space - 1)] = substr(line, space + 1)
}

function has(run, key) { return run != "" && ((run, key) in raw) }
function value(run, key) { return has(run, key) ? raw[run, key] : "" }
function numeric(text) { return text ~ /^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$/ }

function withCommas(number,    text, out) {
    text = sprintf("%d", number)
    out = ""
    while (length(text) > 3) { out = "," substr(text, length(text) - 2) out; text = substr(text, 1, length(text) - 3) }
    return text out
}

# A figure as the table shows it: served or not, never, or the number.
function shown(run, key, decimals,    text) {
    if (run == "" || !(run in present)) return "-"
    if (value(run, "served") != "1") return "not served"
    text = value(run, key)
    if (text == "") return "?"
    if (!numeric(text)) return text
    if (decimals == "yes") return text + 0 == 1 ? "yes" : "no"
    return decimals == 0 ? withCommas(text + 0) : sprintf("%." decimals "f", text + 0)
}

function row(label, measure, one, many, last) {
    printf "| %-16s | %-46s | %14s | %14s | %12s |\n", label, measure, one, many, last
}

function ratio(a, b, decimals) {
    if (!numeric(a) || !numeric(b) || b + 0 == 0) return "-"
    return sprintf("%." decimals "f", a / b)
}

function difference(a, b) {
    if (!numeric(a) || !numeric(b)) return "-"
    return sprintf("%+.3f ms", b - a)
}

function groupRows(group,    one, many, label, p50a, p50b) {
    one = alone[group]; many = room[group]
    label = "sparse " withCommas(argument[one != "" ? one : many, "receivers"])
    row(label, "relays (receivers spread evenly over them)", one != "" ? 1 : "-", many != "" ? roomRelays[group] : "-", "")
    p50a = one != "" && value(one, "served") == "1" ? value(one, "textP50Ms") : ""
    p50b = many != "" && value(many, "served") == "1" ? value(many, "textP50Ms") : ""
    row(label, "latency p50, ms (until the last receiver)", shown(one, "textP50Ms", 3), shown(many, "textP50Ms", 3),
        difference(p50a, p50b))
    row(label, "latency p99, ms", shown(one, "textP99Ms", 3), shown(many, "textP99Ms", 3),
        ratio(value(many, "textP99Ms"), value(one, "textP99Ms"), 2) "x")
    row(label, "texts that reached every receiver (of " argument[one != "" ? one : many, "texts"] ")",
        shown(one, "textReachedAll", 0), shown(many, "textReachedAll", 0), "")
    row(label, "kept up (latency grew under 50 ms)", shown(one, "keptUp", "yes"), shown(many, "keptUp", "yes"), "")
    row(label, "latency growth, first to last tenth, ms", shown(one, "textGrowthMs", 1),
        shown(many, "textGrowthMs", 1), "")
    row(label, "relays' CPU, % of one core (all relays)", shown(one, "serverCpuPercent", 1),
        shown(many, "serverCpuPercent", 1), "")
}

function goal(text, met, figure) {
    printf "- %s: **%s**, %s\n", text, met, figure
}

function goals(    g, group, one, many, p50, reached, sent) {
    print ""
    print "Goals:"
    print ""
    for (g = 1; g <= groups; ++g) {
        group = groupOrder[g]; one = alone[group]; many = room[group]
        if (many == "" || !(many in present)) continue
        p50 = value(many, "textP50Ms")
        if (argument[many, "receivers"] + 0 == 10000 && one != "") {
            goal("p50 under 50 ms across " roomRelays[group] " relays at 10,000 receivers, where one relay alone falls behind",
                 value(many, "served") == "1" && numeric(p50) && p50 + 0 < 50 ? "met" : "not met",
                 shown(many, "textP50Ms", 3) " ms; one relay alone: p50 " shown(one, "textP50Ms", 3) " ms, kept up: " \
                 shown(one, "keptUp", "yes"))
        } else if (one == "") {
            reached = value(many, "textReachedAll"); sent = value(many, "textSent")
            goal(withCommas(argument[many, "receivers"]) " receivers over " roomRelays[group] " relays served, every text to every receiver",
                 value(many, "served") == "1" && reached != "" && reached == sent ? "met" : "not met",
                 shown(many, "textReachedAll", 0) " of " sent " texts reached all, p50 " shown(many, "textP50Ms", 3) " ms")
        } else {
            goal("the extra hop adds under 1 ms at p50, " withCommas(argument[many, "receivers"]) " receivers over " roomRelays[group] " relays",
                 numeric(value(one, "textP50Ms")) && numeric(p50) && p50 - value(one, "textP50Ms") < 1 ? "met" : "not met",
                 shown(one, "textP50Ms", 3) " ms alone, " shown(many, "textP50Ms", 3) " ms across, " \
                 difference(value(one, "textP50Ms"), p50))
        }
    }
}

function plotData(    g, group, one, many, x, line) {
    if (plot == "") return
    print "# p50 and p99 latency, ms, against receivers: one relay alone, then relays of one room" > plot
    print "# receivers oneP50 oneP99 roomP50 roomP99" > plot
    for (g = 1; g <= groups; ++g) {
        group = groupOrder[g]; one = alone[group]; many = room[group]
        x = argument[one != "" ? one : many, "receivers"]
        line = x
        line = line " " (value(one, "served") == "1" && numeric(value(one, "textP50Ms")) ? value(one, "textP50Ms") : "?")
        line = line " " (value(one, "served") == "1" && numeric(value(one, "textP99Ms")) ? value(one, "textP99Ms") : "?")
        line = line " " (value(many, "served") == "1" && numeric(value(many, "textP50Ms")) ? value(many, "textP50Ms") : "?")
        line = line " " (value(many, "served") == "1" && numeric(value(many, "textP99Ms")) ? value(many, "textP99Ms") : "?")
        sortable[g] = x + 0; lines[g] = line
    }
    for (i = 1; i <= groups; ++i) for (j = i + 1; j <= groups; ++j) if (sortable[j] < sortable[i]) {
        t = sortable[i]; sortable[i] = sortable[j]; sortable[j] = t
        t = lines[i]; lines[i] = lines[j]; lines[j] = t
    }
    for (g = 1; g <= groups; ++g) print lines[g] > plot
    close(plot)
}

FNR == NR { readLoad($0); next }
{ readRaw($0) }

END {
    printf "One run (%s, %s, %s):\n\n", raw["meta", "machine"], raw["meta", "source"], raw["meta", "date"]
    row("load", "measure", "one relay", "room", "room vs one")
    print "|------------------|------------------------------------------------|---------------:|---------------:|-------------:|"
    for (g = 1; g <= groups; ++g) {
        group = groupOrder[g]
        if (!(alone[group] in present) && !(room[group] in present)) continue
        groupRows(group)
    }
    goals()
    plotData()
}
