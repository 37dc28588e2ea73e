// Token usage: totals and a chart grouped by day, month, year, model, session or provider.
import { useState } from "preact/hooks";
import { manage, type UsageRow } from "./api";
import { bars, dayAfter, shortCount } from "./chart";
import { pt, type PageKey } from "./texts";
import { LoadState, Section, useLoad } from "./ui";

const GROUPS = ["day", "month", "year", "model", "session", "provider"] as const;
type Group = (typeof GROUPS)[number];
const GROUP_LABEL: Record<Group, PageKey> = {
  day: "byDay",
  month: "byMonth",
  year: "byYear",
  model: "byModel",
  session: "bySession",
  provider: "byProvider",
};

const W = 640;
const H = 200;
const PAD = { left: 44, bottom: 40, top: 8 };

function Chart({ rows, group }: { rows: UsageRow[]; group: Group }) {
  // Time buckets read left to right from old to new; the others keep the largest first.
  const ordered = ["day", "month", "year"].includes(group) ? [...rows].reverse() : rows;
  const plotW = W - PAD.left;
  const plotH = H - PAD.bottom - PAD.top;
  const list = bars(
    ordered.map((r) => ({ label: r.bucket, value: r.totalTokens })),
    plotW,
    plotH,
  );
  const max = Math.max(0, ...ordered.map((r) => r.totalTokens));
  const every = Math.max(1, Math.ceil(list.length / 12));
  return (
    <svg
      class="chart"
      viewBox={`0 0 ${W} ${H}`}
      role="img"
      aria-label={pt("chartLabel", { group: pt(GROUP_LABEL[group]), n: rows.length })}
    >
      <text x={PAD.left - 6} y={PAD.top + 10} text-anchor="end">
        {shortCount(max)}
      </text>
      <text x={PAD.left - 6} y={PAD.top + plotH} text-anchor="end">
        0
      </text>
      <line x1={PAD.left} x2={W} y1={PAD.top + plotH} y2={PAD.top + plotH} stroke="currentColor" opacity="0.3" />
      {list.map((b, i) => (
        <g key={b.label}>
          <rect class="bar" x={PAD.left + b.x} y={PAD.top + b.y} width={b.width} height={b.height}>
            <title>{`${b.label}: ${b.value.toLocaleString()}`}</title>
          </rect>
          {i % every === 0 && (
            <text x={PAD.left + b.x + b.width / 2} y={H - PAD.bottom + 14} text-anchor="middle">
              {b.label.length > 12 ? `${b.label.slice(0, 11)}…` : b.label}
            </text>
          )}
        </g>
      ))}
    </svg>
  );
}

function Totals({ s }: { s: UsageRow }) {
  const items: [PageKey, number][] = [
    ["totalTokens", s.totalTokens],
    ["inputTokens", s.inputTokens],
    ["cachedTokens", s.cachedInputTokens],
    ["outputTokens", s.outputTokens],
    ["reasoningTokens", s.reasoningTokens],
    ["calls", s.callCount],
  ];
  return (
    <dl class="totals">
      {items.map(([k, v]) => (
        <div key={k}>
          <dt>{pt(k)}</dt>
          <dd>{v.toLocaleString()}</dd>
        </div>
      ))}
    </dl>
  );
}

export default function Usage() {
  const [group, setGroup] = useState<Group>("day");
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const data = useLoad(
    () => manage.usage({ groupBy: group, start: from || undefined, end: to ? dayAfter(to) : undefined, limit: 100 }),
    [group, from, to],
  );
  return (
    <div class="page-body">
      <div class="inline-form">
        <label>
          {pt("groupBy")}
          <select value={group} onChange={(e) => setGroup((e.target as HTMLSelectElement).value as Group)}>
            {GROUPS.map((g) => (
              <option key={g} value={g}>
                {pt(GROUP_LABEL[g])}
              </option>
            ))}
          </select>
        </label>
        <label>
          {pt("fromDay")}
          <input type="date" value={from} onChange={(e) => setFrom((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          {pt("toDay")}
          <input type="date" value={to} onChange={(e) => setTo((e.target as HTMLInputElement).value)} />
        </label>
      </div>
      <LoadState state={data} />
      {data.data && (
        <>
          <Section title={pt("summary")}>
            <Totals s={data.data.summary} />
          </Section>
          <Section title={pt(GROUP_LABEL[group])}>
            {data.data.items.length === 0 ? (
              <p class="muted">{pt("noUsage")}</p>
            ) : (
              <>
                <Chart rows={data.data.items} group={group} />
                <div class="table-wrap" tabIndex={0} role="region" aria-label={pt("usageTable", { group: pt(GROUP_LABEL[group]) })}>
                  <table class="data">
                    <thead>
                      <tr>
                        <th scope="col">{pt(GROUP_LABEL[group])}</th>
                        <th scope="col" class="num">{pt("inputTokens")}</th>
                        <th scope="col" class="num">{pt("cachedTokens")}</th>
                        <th scope="col" class="num">{pt("outputTokens")}</th>
                        <th scope="col" class="num">{pt("totalTokens")}</th>
                        <th scope="col" class="num">{pt("calls")}</th>
                      </tr>
                    </thead>
                    <tbody>
                      {data.data.items.map((r) => (
                        <tr key={r.bucket}>
                          <th scope="row">{r.bucket}</th>
                          <td class="num">{r.inputTokens.toLocaleString()}</td>
                          <td class="num">{r.cachedInputTokens.toLocaleString()}</td>
                          <td class="num">{r.outputTokens.toLocaleString()}</td>
                          <td class="num">{r.totalTokens.toLocaleString()}</td>
                          <td class="num">{r.callCount.toLocaleString()}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                </div>
              </>
            )}
          </Section>
        </>
      )}
    </div>
  );
}
