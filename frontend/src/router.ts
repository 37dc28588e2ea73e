// Which view the page shows: the chat, or one of the management pages. The view is the URL's
// path (/settings, /tasks, ...); the chat's session stays in the query (?s=), so coming back to the
// chat finds the same conversation.
import { signal } from "@preact/signals";

export const PAGES = ["settings", "tasks", "skills", "memory", "storage", "knowledge", "assets", "usage", "creative"] as const;
export type PageName = (typeof PAGES)[number];
export type View = "chat" | PageName;

export function viewFromPath(pathname: string): View {
  const name = pathname.replace(/^\/+|\/+$/g, "");
  return (PAGES as readonly string[]).includes(name) ? (name as PageName) : "chat";
}

export const view = signal<View>(typeof location !== "undefined" ? viewFromPath(location.pathname) : "chat");

/** The URL of a view, keeping the current query (the open session). */
export function viewHref(v: View, href: string): string {
  const url = new URL(href);
  url.pathname = v === "chat" ? "/" : `/${v}`;
  url.hash = "";
  return url.href;
}

export function navigate(v: View): void {
  const href = viewHref(v, location.href);
  if (href !== location.href) history.pushState(history.state, "", href);
  view.value = v;
}

if (typeof window !== "undefined") {
  window.addEventListener("popstate", () => {
    view.value = viewFromPath(location.pathname);
  });
}
