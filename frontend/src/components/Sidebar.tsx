import { useSignal } from "@preact/signals";
import { t } from "../i18n";
import type { SessionSummary } from "../api";
import {
  createProject,
  currentSession,
  deleteProject,
  deleteSession,
  expandedProject,
  newChat,
  newChatInProject,
  openSession,
  projectSessions,
  projects,
  projectsAvailable,
  renameSession,
  sessionTitle,
  sessions,
  toggleProject,
} from "../store";
import { PAGES, navigate, view, viewHref } from "../router";

function SessionRow({ s, onPick }: { s: SessionSummary; onPick: () => void }) {
  const editing = useSignal(false);
  const draft = useSignal("");
  const title = sessionTitle(s) || t("untitled");
  // On a management page no conversation is the current page.
  const active = currentSession.value === s.session_id && view.value === "chat";
  if (editing.value) {
    return (
      <li class="session editing">
        <form
          class="rename-form"
          onSubmit={(e) => {
            e.preventDefault();
            editing.value = false;
            void renameSession(s.session_id, draft.value);
          }}
        >
          <input
            aria-label={t("renameTitle")}
            value={draft.value}
            onInput={(e) => (draft.value = (e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.stopPropagation();
                editing.value = false;
              }
            }}
            ref={(el) => el?.focus()}
            maxLength={200}
          />
          <button type="submit">{t("save")}</button>
        </form>
      </li>
    );
  }
  return (
    <li class={active ? "session active" : "session"}>
      <button
        class="session-pick"
        aria-current={active ? "page" : undefined}
        title={title}
        onClick={() => {
          onPick();
          void openSession(s.session_id);
        }}
      >
        {title}
      </button>
      <button
        class="icon"
        aria-label={`${t("rename")}: ${title}`}
        title={t("rename")}
        onClick={() => {
          draft.value = sessionTitle(s);
          editing.value = true;
        }}
      >
        ✎
      </button>
      <button
        class="icon danger"
        aria-label={`${t("delete")}: ${title}`}
        title={t("delete")}
        onClick={() => {
          if (confirm(t("confirmDelete", { title }))) void deleteSession(s.session_id);
        }}
      >
        ×
      </button>
    </li>
  );
}

export function Sidebar({ open, onClose }: { open: boolean; onClose: () => void }) {
  const naming = useSignal(false);
  const projectName = useSignal("");
  return (
    <aside class={open ? "sidebar open" : "sidebar"} aria-label={t("sidebar")}>
      <div class="sidebar-head">
        <span class="brand">{t("appName")}</span>
        <button class="icon close-sidebar" aria-label={t("closeSidebar")} onClick={onClose}>
          ×
        </button>
      </div>
      <button
        class="primary new-chat"
        onClick={() => {
          onClose();
          newChat();
        }}
      >
        + {t("newChat")}
      </button>
      <nav aria-label={t("chats")} class="session-nav">
        {projectsAvailable.value && (
          <>
        <h2>{t("projects")}</h2>
        <ul class="projects">
          {projects.value.map((p) => {
            const expanded = expandedProject.value === p.id;
            return (
              <li key={p.id} class="project">
                <div class="project-row">
                  <button class="session-pick" aria-expanded={expanded} onClick={() => void toggleProject(p.id)}>
                    {expanded ? "▾" : "▸"} {p.name}
                  </button>
                  <button
                    class="icon"
                    aria-label={t("newChatInProject", { name: p.name })}
                    title={t("newChatInProject", { name: p.name })}
                    onClick={() => {
                      onClose();
                      void newChatInProject(p.id);
                    }}
                  >
                    +
                  </button>
                  <button
                    class="icon danger"
                    aria-label={`${t("deleteProject")}: ${p.name}`}
                    title={t("deleteProject")}
                    onClick={() => {
                      if (confirm(t("confirmDeleteProject", { name: p.name }))) void deleteProject(p.id);
                    }}
                  >
                    ×
                  </button>
                </div>
                {expanded && (
                  <ul class="sessions nested">
                    {(projectSessions.value[p.id] ?? []).map((s) => (
                      <SessionRow key={s.session_id} s={s} onPick={onClose} />
                    ))}
                  </ul>
                )}
              </li>
            );
          })}
        </ul>
        {naming.value ? (
          <form
            class="rename-form"
            onSubmit={(e) => {
              e.preventDefault();
              const name = projectName.value.trim();
              naming.value = false;
              projectName.value = "";
              if (name) void createProject(name);
            }}
          >
            <input
              aria-label={t("projectName")}
              value={projectName.value}
              onInput={(e) => (projectName.value = (e.target as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === "Escape") {
                  e.stopPropagation();
                  naming.value = false;
                }
              }}
              ref={(el) => el?.focus()}
              maxLength={100}
            />
            <button type="submit">{t("save")}</button>
          </form>
        ) : (
          <button class="link" onClick={() => (naming.value = true)}>
            + {t("newProject")}
          </button>
        )}
          </>
        )}
        <h2>{t("chats")}</h2>
        <ul class="sessions">
          {sessions.value.map((s) => (
            <SessionRow key={s.session_id} s={s} onPick={onClose} />
          ))}
        </ul>
      </nav>
      <nav aria-label={t("manage")} class="manage-nav">
        <h2>{t("manage")}</h2>
        <ul>
          {PAGES.map((p) => (
            <li key={p}>
              <a
                href={viewHref(p, location.href)}
                aria-current={view.value === p ? "page" : undefined}
                onClick={(e) => {
                  if (e.ctrlKey || e.metaKey || e.shiftKey || e.button !== 0) return;
                  e.preventDefault();
                  onClose();
                  navigate(p);
                }}
              >
                {t(`page_${p}` as const)}
              </a>
            </li>
          ))}
        </ul>
      </nav>
    </aside>
  );
}
