import { useEffect, useRef } from "preact/hooks";
import { useSignal } from "@preact/signals";
import { t } from "../i18n";
import { ClipIcon } from "./icons";
import { api } from "../api";
import type { AttachmentRef } from "../protocol";
import { conversation, currentSession, sendGuidance, sendMessage, stopTurn } from "../store";

interface Pending {
  key: string;
  ref: AttachmentRef;
  preview: string | null;
}

export function Composer({ dropFiles }: { dropFiles: { current: ((files: File[]) => void) | null } }) {
  const text = useSignal("");
  const pending = useSignal<Pending[]>([]);
  const uploading = useSignal(0);
  const error = useSignal("");
  const input = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const running = conversation.value.running;

  const upload = async (files: File[]) => {
    if (files.length === 0) return;
    error.value = "";
    uploading.value += 1;
    try {
      const res = await api.upload(currentSession.value, files);
      const added = res.attachments.map((ref, i) => {
        const file = files.find((f) => f.name === ref.name) ?? files[i];
        const preview = ref.is_image && file ? URL.createObjectURL(file) : null;
        return { key: `${Date.now()}-${i}-${ref.id ?? ref.name}`, ref, preview };
      });
      pending.value = [...pending.value, ...added];
    } catch (e) {
      error.value = t("uploadFailed", { error: (e as Error).message });
    } finally {
      uploading.value -= 1;
    }
  };

  useEffect(() => {
    dropFiles.current = (files) => void upload(files);
    return () => {
      dropFiles.current = null;
    };
  });

  // Switching sessions starts with an empty composer.
  useEffect(() => {
    pending.value = [];
    error.value = "";
    input.current?.focus();
  }, [currentSession.value]);

  const submit = () => {
    if (running) {
      if (text.value.trim()) {
        sendGuidance(text.value);
        text.value = "";
      }
      return;
    }
    if (uploading.value > 0) return;
    const refs = pending.value.map((p) => p.ref);
    if (!text.value.trim() && refs.length === 0) return;
    sendMessage(text.value, refs);
    for (const p of pending.value) if (p.preview) URL.revokeObjectURL(p.preview);
    text.value = "";
    pending.value = [];
  };

  return (
    <form
      class="composer"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      {pending.value.length > 0 && (
        <ul class="pending" aria-label={t("attach")}>
          {pending.value.map((p) => (
            <li key={p.key} class="chip">
              {p.preview ? <img src={p.preview} alt={p.ref.name ?? ""} /> : <ClipIcon />}
              <span class="chip-name">{p.ref.name}</span>
              <button
                type="button"
                class="icon"
                aria-label={t("removeAttachment", { name: p.ref.name ?? "" })}
                onClick={() => {
                  if (p.preview) URL.revokeObjectURL(p.preview);
                  pending.value = pending.value.filter((x) => x !== p);
                }}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {uploading.value > 0 && (
        <p class="hint" role="status">
          {t("uploading")}
        </p>
      )}
      {error.value && (
        <p class="error-line" role="alert">
          {error.value}
        </p>
      )}
      <div class="composer-row">
        <button
          type="button"
          class="icon attach"
          aria-label={t("attach")}
          title={t("attach")}
          disabled={running}
          onClick={() => fileInput.current?.click()}
        >
          <ClipIcon />
        </button>
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          data-testid="file-input"
          onChange={(e) => {
            const el = e.target as HTMLInputElement;
            const files = Array.from(el.files ?? []);
            el.value = "";
            void upload(files);
          }}
        />
        <textarea
          ref={input}
          rows={1}
          aria-label={running ? t("guidePlaceholder") : t("placeholder")}
          placeholder={running ? t("guidePlaceholder") : t("placeholder")}
          value={text.value}
          onInput={(e) => {
            const el = e.target as HTMLTextAreaElement;
            text.value = el.value;
            el.style.height = "auto";
            el.style.height = `${Math.min(el.scrollHeight, 240)}px`;
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              submit();
            } else if (e.key === "Escape" && running) {
              e.preventDefault();
              stopTurn();
            }
          }}
          onPaste={(e) => {
            const files = Array.from(e.clipboardData?.files ?? []);
            if (files.length > 0) {
              e.preventDefault();
              void upload(files);
            }
          }}
        />
        {running && (
          <button type="button" class="stop" onClick={stopTurn}>
            {t("stop")}
          </button>
        )}
        <button type="submit" class="primary send" disabled={!running && uploading.value > 0}>
          {running ? t("sendGuidance") : t("send")}
        </button>
      </div>
    </form>
  );
}
