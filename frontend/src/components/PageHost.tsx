// Hosts a management page. Each page is its own chunk, fetched the first time it is opened, so
// the chat page's first load carries none of them.
import type { ComponentType } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { useSignal } from "@preact/signals";
import { t } from "../i18n";
import type { PageName } from "../router";

type PageModule = { default: ComponentType };

const loaders: Record<PageName, () => Promise<PageModule>> = {
  settings: () => import("../pages/Settings"),
  tasks: () => import("../pages/Tasks"),
  skills: () => import("../pages/Skills"),
  memory: () => import("../pages/Memory"),
  storage: () => import("../pages/Storage"),
  knowledge: () => import("../pages/Knowledge"),
  assets: () => import("../pages/Assets"),
  usage: () => import("../pages/Usage"),
  creative: () => import("../pages/Creative"),
};

const loaded: Partial<Record<PageName, ComponentType>> = {};

export function PageHost({ name, onMenu }: { name: PageName; onMenu: () => void }) {
  const version = useSignal(0);
  const error = useSignal("");
  const heading = useRef<HTMLHeadingElement>(null);
  // Reading the version subscribes to it: the page renders once its chunk has arrived.
  const Page = version.value >= 0 ? loaded[name] : undefined;

  useEffect(() => {
    error.value = "";
    if (loaded[name]) return;
    let live = true;
    loaders[name]().then(
      (m) => {
        loaded[name] = m.default;
        if (live) version.value++;
      },
      (e: unknown) => {
        if (live) error.value = e instanceof Error ? e.message : String(e);
      },
    );
    return () => {
      live = false;
    };
  }, [name]);

  // Moving to another page puts the focus on its heading, as a page load would.
  useEffect(() => {
    heading.current?.focus();
  }, [name]);

  return (
    <main class="page" aria-labelledby="page-title">
      <header class="chat-head">
        <button class="icon menu" aria-label={t("openSidebar")} onClick={onMenu}>
          ☰
        </button>
        <h1 class="chat-title" id="page-title" tabIndex={-1} ref={heading}>
          {t(`page_${name}` as const)}
        </h1>
      </header>
      <div class="page-scroll">
        {Page ? (
          <Page />
        ) : error.value ? (
          <div class="page-body" role="alert">
            {t("pageLoadFailed", { error: error.value })}{" "}
            <button onClick={() => location.reload()}>{t("retry")}</button>
          </div>
        ) : (
          <p class="page-body muted" role="status">
            {t("pageLoading")}
          </p>
        )}
      </div>
    </main>
  );
}
