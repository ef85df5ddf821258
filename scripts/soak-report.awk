# The soak report: readouts matched one by one with the simulator's draws. Shared by the soak
# scripts, so that every run prints the same fields.
#   awk -v title=TEXT -v memory=TEXT -f scripts/soak-report.awk SIM_LOG OUTCOMES
# SIM_LOG is kelvane-sim's log in the random-fault mode ("<seconds> transfer <n> <fault>
# <complete|incomplete> <image hex or ->"); OUTCOMES holds one line per readout in the order they
# ran: "ok <image hex>", "ok -" (success, no image to compare) or "fail".
BEGIN {
    order = "none busy-short busy-long bad-check-record no-echo-stop wrong-echo-stop " \
            "no-echo-transfer wrong-echo-transfer silent-from-record garbage-record extra-record"
}
FNR == NR {
    if ($2 == "transfer") {
        n = $3; fault[n] = $4; whole[n] = ($5 == "complete"); image[n] = $6
        if ($6 != "-") served[$6] = 1
        kind = $4; sub(/-[0-9]+$/, "", kind)
        if (kind == "busy") kind = "busy-short"
        kinds[kind]++
        transfers++
    }
    next
}
{
    i = readouts++
    if ($1 == "ok") {
        good++
        if (!(i in whole)) { unmatched++; next }
        if (!whole[i]) unsignalled++
        if ($2 == "-") uncompared++
        else {
            if (!($2 in served)) torn++
            else if ($2 != image[i]) other++
        }
    } else {
        failed++
        if ((i in whole) && whole[i]) falseFailures++
    }
}
END {
    printf "soak: %s\n", title
    printf "  %-16s %d\n", "readouts", readouts
    printf "  %-16s %d\n", "good", good
    printf "  %-16s %d\n", "failed", failed
    if (uncompared) {
        printf "  %-16s n/a (images not compared)\n", "torn"
    } else {
        printf "  %-16s %d   (must be 0)\n", "torn", torn
    }
    printf "  %-16s %d   (must be 0)\n", "unsignalled", unsignalled
    printf "  %-16s %d\n", "false failures", falseFailures
    if (!uncompared) printf "  %-16s %d\n", "other image", other
    if (transfers != readouts || unmatched)
        printf "  %-16s %d logged for %d readouts\n", "transfers", transfers, readouts
    printf "  %-16s %s\n", "memory", memory
    line = ""
    count = split(order, names, " ")
    for (j = 1; j <= count; j++) {
        if (names[j] in kinds) line = line sprintf(" %s %d,", names[j], kinds[names[j]])
        delete kinds[names[j]]
    }
    for (k in kinds) line = line sprintf(" %s %d,", k, kinds[k])
    sub(/,$/, "", line)
    printf "  %-16s%s\n", "faults drawn", line
}
