import { Component } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef } from "preact/hooks";
import { useSignal } from "@preact/signals";
import { t } from "../i18n";
import { ClipIcon } from "./icons";
import type { Item } from "../conversation";
import type { AttachmentRef, Citation } from "../protocol";
import { attachmentUrl } from "../api";
import { highlightWithin, renderMarkdown, splitBlocks } from "../markdown";
import { answerApproval, conversation, loading } from "../store";

/** Byte sizes as the server writes them: 500 B, 1.5 KB, 118 MB. */
export function formatBytes(n: number): string {
  if (!(n > 0)) return "0 B";
  const units = ["B", "KB", "MB", "GB"];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  return `${v >= 100 || u === 0 ? Math.round(v) : v.toFixed(1)} ${units[u]}`;
}

function AttachmentView({ a }: { a: AttachmentRef }) {
  const name = a.name || "file";
  if (!a.id) return <span class="file">{name}</span>;
  const href = attachmentUrl(a.id, false);
  if (a.is_image && a.status !== "expired") {
    return (
      <figure class="image">
        <a href={attachmentUrl(a.id, true)} target="_blank" rel="noopener">
          <img src={attachmentUrl(a.id, true)} alt={name} loading="lazy" />
        </a>
        <figcaption>
          <a href={href} download={name} aria-label={t("download", { name })}>
            {name}
          </a>
        </figcaption>
      </figure>
    );
  }
  return (
    <a class="file" href={href} download={name} aria-label={t("download", { name })}>
      <ClipIcon /> {name}
      {typeof a.size === "number" && <span class="size"> · {formatBytes(a.size)}</span>}
    </a>
  );
}

function Attachments({ list }: { list: AttachmentRef[] }) {
  if (list.length === 0) return null;
  return (
    <div class="attachments">
      {list.map((a, i) => (
        <AttachmentView key={a.id ?? i} a={a} />
      ))}
    </div>
  );
}

function Sources({ list }: { list: Citation[] }) {
  if (list.length === 0) return null;
  return (
    <div class="sources">
      <h3>{t("sources")}</h3>
      <ol>
        {list.map((c, i) => (
          <li key={c.id ?? i}>
            <strong>
              {c.knowledge_base_name || c.knowledge_base_id} / {c.document_name || c.document_id}
            </strong>
            {typeof c.score === "number" && <span class="score"> ({c.score.toFixed(2)})</span>}
            {c.excerpt && <p>{c.excerpt}</p>}
          </li>
        ))}
      </ol>
    </div>
  );
}

/** Link reference definitions reach across blocks: such a text is rendered as one document. */
const REFERENCE_DEFINITION = /^ {0,3}\[[^\]]+\]:/m;

function Markdown({ text, streaming }: { text: string; streaming: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const cache = useRef(new Map<string, string>());
  // Rendered block by block: while an answer grows only its last block is parsed again, and the
  // end of the stream changes nothing that is already on screen.
  const parts = useMemo(() => {
    if (REFERENCE_DEFINITION.test(text)) return [renderMarkdown(text)];
    const seen = new Map<string, string>();
    const out = splitBlocks(text).map((b) => {
      const h = seen.get(b) ?? cache.current.get(b) ?? renderMarkdown(b);
      seen.set(b, h);
      return h;
    });
    cache.current = seen;
    return out;
  }, [text]);
  useEffect(() => {
    if (!streaming && ref.current) highlightWithin(ref.current);
  }, [parts, streaming]);
  return (
    <div class="md" ref={ref}>
      {parts.map((h, i) => (
        <div key={i} class="md-block" dangerouslySetInnerHTML={{ __html: h }} />
      ))}
    </div>
  );
}

function stepText(item: Extract<Item, { kind: "step" }>): string {
  const tool = item.toolName;
  if (!tool) return item.text;
  if (item.status === "running") return `${t("toolRunning", { tool })} ${item.text}`;
  if (item.status === "error") return `${t("toolFailed", { tool })}: ${item.detail || item.text}`;
  if (item.status === "done" && item.duration !== null)
    return `${t("toolDone", { tool, seconds: item.duration.toFixed(1) })}: ${item.text}`;
  return `${tool}: ${item.text}`;
}

function ApprovalCard({ item }: { item: Extract<Item, { kind: "approval" }> }) {
  // The server refuses the command on its own once the time is up; the buttons go with it.
  const expired = useSignal(false);
  useEffect(() => {
    if (item.timeoutS === null || item.decision !== null) return;
    const timer = setTimeout(() => (expired.value = true), item.timeoutS * 1000);
    return () => clearTimeout(timer);
  }, [item.approvalId, item.decision]);
  return (
    <section class="approval" role="group" aria-label={t("approvalTitle")}>
      <h3>{t("approvalTitle")}</h3>
      <pre class="command">
        <code>{item.command}</code>
      </pre>
      <dl>
        <dt>{t("approvalRisk")}</dt>
        <dd class="risk">{item.risk}</dd>
        {item.workingDir && (
          <>
            <dt>{t("approvalDir")}</dt>
            <dd>
              <code>{item.workingDir}</code>
            </dd>
          </>
        )}
      </dl>
      {item.decision !== null ? (
        <p class={`decision ${item.decision}`}>{item.decision === "approved" ? t("approved") : t("refused")}</p>
      ) : expired.value ? (
        <p class="decision refused">{t("approvalExpired")}</p>
      ) : (
        <div class="actions">
          <button class="primary" onClick={() => answerApproval(item.approvalId, true)}>
            {t("approve")}
          </button>
          <button onClick={() => answerApproval(item.approvalId, false)}>{t("refuse")}</button>
          {item.timeoutS !== null && <span class="hint">{t("approvalTimeout", { seconds: item.timeoutS })}</span>}
        </div>
      )}
    </section>
  );
}

function ItemBody({ item }: { item: Item }) {
  switch (item.kind) {
    case "user":
      return (
        <article class="msg user" aria-label={t("you")}>
          {item.content && <div class="bubble plain">{item.content}</div>}
          <Attachments list={item.attachments} />
        </article>
      );
    case "guidance":
      return (
        <article class="msg guidance" aria-label={t("guidance")}>
          <div class="bubble plain">
            <span class="tag">{t("guidance")}</span> {item.content}
          </div>
        </article>
      );
    case "assistant":
      return (
        <article class="msg assistant" aria-label={t("assistant")} aria-busy={item.streaming}>
          <Markdown text={item.content} streaming={item.streaming} />
          <Sources list={item.citations} />
          <Attachments list={item.attachments} />
        </article>
      );
    case "step":
      return (
        <div class={`step ${item.status}`}>
          <span class="dot" aria-hidden="true" />
          <span class="step-text">{stepText(item)}</span>
        </div>
      );
    case "approval":
      return <ApprovalCard item={item} />;
    case "error":
      return (
        <div class="error-line" role="alert">
          {t("error")}: {item.content}
        </div>
      );
  }
}

/** Renders again only when its item changed: a streamed delta touches one row. */
class ItemView extends Component<{ item: Item }> {
  shouldComponentUpdate(next: { item: Item }) {
    return next.item !== this.props.item;
  }
  render() {
    return <ItemBody item={this.props.item} />;
  }
}

const PAGE = 60;

export function ChatLog() {
  const items = conversation.value.items;
  const shown = useSignal(PAGE);
  const scroller = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const first = items.length > shown.value ? items.length - shown.value : 0;
  const visible = first > 0 ? items.slice(first) : items;

  // A fresh conversation starts with one page of its most recent items.
  const lastSession = useRef(items[0]?.id);
  if (items[0]?.id !== lastSession.current) {
    lastSession.current = items[0]?.id;
    shown.value = PAGE;
  }

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  });

  const showEarlier = () => {
    const el = scroller.current;
    const before = el ? el.scrollHeight - el.scrollTop : 0;
    shown.value += PAGE;
    requestAnimationFrame(() => {
      if (el) el.scrollTop = el.scrollHeight - before;
    });
  };

  return (
    <div
      class="log-scroll"
      ref={scroller}
      onScroll={(e) => {
        const el = e.currentTarget as HTMLDivElement;
        stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80;
        if (el.scrollTop < 40 && first > 0) showEarlier();
      }}
    >
      <div class="log" role="log" aria-live="polite" aria-relevant="additions" aria-label={t("conversation")}>
        {first > 0 && (
          <button class="link earlier" onClick={showEarlier}>
            {t("showEarlier")}
          </button>
        )}
        {items.length === 0 && !loading.value && <p class="empty">{t("emptyChat")}</p>}
        {visible.map((item) => (
          <ItemView key={item.id} item={item} />
        ))}
        {conversation.value.running && (
          <div class="working" role="status">
            <span class="spinner" aria-hidden="true" /> {t("thinking")}
          </div>
        )}
      </div>
    </div>
  );
}
