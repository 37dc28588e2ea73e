import { useEffect, useRef } from "preact/hooks";
import { useSignal } from "@preact/signals";
import { t } from "../i18n";
import { Sidebar } from "./Sidebar";
import { ChatLog } from "./ChatLog";
import { Composer } from "./Composer";
import { PageHost } from "./PageHost";
import { view } from "../router";
import { conversation, currentSession, notice, sessionTitle, sessions, status, stopTurn } from "../store";

export function App() {
  const sidebarOpen = useSignal(false);
  const dragging = useSignal(false);
  const dropFiles = useRef<((files: File[]) => void) | null>(null);

  // Esc stops a running turn from anywhere on the page.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && conversation.value.running && !e.defaultPrevented) stopTurn();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const current = sessions.value.find((s) => s.session_id === currentSession.value);
  const title = (current && sessionTitle(current)) || t("untitled");
  const v = view.value;
  useEffect(() => {
    document.title = `${v === "chat" ? title : t(`page_${v}` as const)} · ${t("appName")}`;
  }, [title, v]);

  const st = status.value;
  return (
    <div class="app">
      <Sidebar open={sidebarOpen.value} onClose={() => (sidebarOpen.value = false)} />
      {sidebarOpen.value && <div class="backdrop" aria-hidden="true" onClick={() => (sidebarOpen.value = false)} />}
      {v !== "chat" ? (
        <PageHost name={v} onMenu={() => (sidebarOpen.value = true)} />
      ) : (
      <main
        class={dragging.value ? "chat dragging" : "chat"}
        onDragOver={(e) => {
          if (e.dataTransfer?.types.includes("Files")) {
            e.preventDefault();
            dragging.value = true;
          }
        }}
        onDragLeave={(e) => {
          if (e.currentTarget === e.target) dragging.value = false;
        }}
        onDrop={(e) => {
          e.preventDefault();
          dragging.value = false;
          const files = Array.from(e.dataTransfer?.files ?? []);
          if (files.length > 0) dropFiles.current?.(files);
        }}
      >
        <header class="chat-head">
          <button class="icon menu" aria-label={t("openSidebar")} onClick={() => (sidebarOpen.value = true)}>
            ☰
          </button>
          <h1 class="chat-title">{title}</h1>
          <span class={`conn ${st}`} role="status">
            {st === "open" ? t("connected") : st === "reconnecting" ? t("reconnecting") : t("connecting")}
          </span>
        </header>
        {notice.value && (
          <div class="notice" role="alert">
            {notice.value}
            <button class="icon" aria-label={t("cancel")} onClick={() => (notice.value = "")}>
              ×
            </button>
          </div>
        )}
        <ChatLog />
        {dragging.value && (
          <div class="drop-hint" aria-hidden="true">
            {t("dropHere")}
          </div>
        )}
        <Composer dropFiles={dropFiles} />
      </main>
      )}
    </div>
  );
}
