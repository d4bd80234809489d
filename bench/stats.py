"""Medians, spread and ratios of the runs, and the markdown table."""
import statistics


def summarize(values):
    """Median, min, max and the half-range as a share of the median, of the
    values that are present; None when there are none."""
    vals = [v for v in values if v is not None]
    if not vals:
        return None
    med = statistics.median(vals)
    lo, hi = min(vals), max(vals)
    spread = (hi - lo) / 2 / med if med else 0.0
    return {"median": med, "min": lo, "max": hi, "spread": spread, "n": len(vals)}


def ratio(ours, peer):
    if ours is None or peer is None or peer == 0:
        return None
    return ours / peer


def best_peer(summaries, higher_is_better):
    """(name, median) of the best peer, or None."""
    present = [(n, s["median"]) for n, s in summaries.items() if s is not None]
    if not present:
        return None
    pick = max if higher_is_better else min
    return pick(present, key=lambda p: p[1])


def cell(summary, fmt):
    if summary is None:
        return "–"
    text = fmt.format(summary["median"])
    if summary["n"] > 1:
        text += f" ±{summary['spread'] * 100:.1f}%"
    return text


def ratio_cell(r):
    return "–" if r is None else f"{r:.2f}×"


def table(rows, ours, peers):
    """rows: (label, metric, {proxy: summary}, upstream label). Columns: every
    proxy's median ± half-range, then ours/peer for each peer and ours/best."""
    head = ["workload", "metric", ours, *peers, *[f"{ours}/{p}" for p in peers],
            f"{ours}/best peer", "upstream"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for label, metric, summaries, upstream in rows:
        ours_s = summaries.get(ours)
        ours_med = ours_s["median"] if ours_s else None
        cells = [label, metric.label + ("" if metric.higher_is_better else " (lower is better)")]
        cells.append(cell(ours_s, metric.fmt))
        cells += [cell(summaries.get(p), metric.fmt) for p in peers]
        cells += [ratio_cell(ratio(ours_med, summaries[p]["median"] if summaries.get(p) else None))
                  for p in peers]
        best = best_peer({p: summaries.get(p) for p in peers}, metric.higher_is_better)
        r = ratio(ours_med, best[1]) if best else None
        cells.append("–" if r is None else f"{ratio_cell(r)} ({best[0]})")
        cells.append(upstream)
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)
