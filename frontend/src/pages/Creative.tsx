// Creative: music generation, speech synthesis, voice design and the voices kept for speech.
import { useState } from "preact/hooks";
import { attachmentUrl } from "../api";
import { manage, type MessageAttachment, type VoiceOption } from "./api";
import { pt } from "./texts";
import { LoadState, Outcome, Section, formatTime, useAction, useLoad } from "./ui";

function Player({ att }: { att: MessageAttachment }) {
  return (
    <div class="player">
      <audio controls preload="metadata" src={attachmentUrl(att.id, true)} aria-label={att.name} />
      <a class="file" href={attachmentUrl(att.id, false)} download={att.name}>
        {pt("downloadName", { name: att.name })}
      </a>
    </div>
  );
}

const value = (set: (v: string) => void) => (e: Event) => set((e.target as HTMLInputElement).value);

function Music() {
  const [prompt, setPrompt] = useState("");
  const [lyrics, setLyrics] = useState("");
  const [instrumental, setInstrumental] = useState(false);
  const [count, setCount] = useState("1");
  const [results, setResults] = useState<MessageAttachment[]>([]);
  const action = useAction();
  return (
    <Section title={pt("music")}>
      <form
        class="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          void action.run(async () => {
            const r = await manage.generateMusic({
              prompt,
              lyrics: instrumental || !lyrics.trim() ? null : lyrics,
              is_instrumental: instrumental,
              count: Number(count),
            });
            setResults(r.attachments);
          });
        }}
      >
        <label class="wide">
          {pt("musicPrompt")}
          <textarea rows={2} value={prompt} onInput={value(setPrompt)} required />
        </label>
        <label class="wide">
          {pt("lyrics")}
          <textarea rows={4} value={lyrics} onInput={value(setLyrics)} disabled={instrumental} />
        </label>
        <label class="check">
          <input type="checkbox" checked={instrumental} onChange={(e) => setInstrumental((e.target as HTMLInputElement).checked)} />
          {pt("instrumental")}
        </label>
        <label>
          {pt("versions")}
          <select value={count} onChange={value(setCount)}>
            {["1", "2", "3", "4"].map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
        <button class="primary" type="submit" disabled={action.busy || !prompt.trim()}>
          {action.busy ? pt("generating") : pt("generate")}
        </button>
      </form>
      <Outcome message="" error={action.error} />
      {results.length > 0 && (
        <ul class="stack" aria-label={pt("results")}>
          {results.map((a) => (
            <li key={a.id}>
              <Player att={a} />
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

function Speech({ voices }: { voices: { cloned: VoiceOption[]; system: VoiceOption[] } | null }) {
  const [text, setText] = useState("");
  const [voice, setVoice] = useState("");
  const [speed, setSpeed] = useState("1");
  const [result, setResult] = useState<MessageAttachment | null>(null);
  const action = useAction();
  const chosen = voice || voices?.system[0]?.voice_id || voices?.cloned[0]?.voice_id || "";
  return (
    <Section title={pt("speech")}>
      <form
        class="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          void action.run(async () => {
            const r = await manage.synthesize({ text, voice_id: chosen, speed: Number(speed) });
            setResult(r.attachment);
          });
        }}
      >
        <label class="wide">
          {pt("speechText")}
          <textarea rows={3} value={text} onInput={value(setText)} maxLength={10000} required />
        </label>
        <label>
          {pt("voice")}
          <select value={chosen} onChange={value(setVoice)}>
            {voices && voices.cloned.length > 0 && (
              <optgroup label={pt("myVoices")}>
                {voices.cloned.map((v) => (
                  <option key={v.voice_id} value={v.voice_id}>
                    {v.display_name || v.label}
                  </option>
                ))}
              </optgroup>
            )}
            {voices && (
              <optgroup label={pt("systemVoices")}>
                {voices.system.map((v) => (
                  <option key={v.voice_id} value={v.voice_id}>
                    {v.label}
                  </option>
                ))}
              </optgroup>
            )}
          </select>
        </label>
        <label>
          {pt("speed")}
          <input type="number" min={0.5} max={2} step={0.1} value={speed} onInput={value(setSpeed)} />
        </label>
        <button class="primary" type="submit" disabled={action.busy || !text.trim() || !chosen}>
          {action.busy ? pt("generating") : pt("synthesize")}
        </button>
      </form>
      <Outcome message="" error={action.error} />
      {result && <Player att={result} />}
    </Section>
  );
}

/** Clones a voice from a recording: the sample is uploaded first, then the clone is made from it. */
function CloneVoice({ onCloned }: { onCloned: () => Promise<void> }) {
  const [file, setFile] = useState<File | null>(null);
  const [voiceId, setVoiceId] = useState("");
  const [preview, setPreview] = useState("");
  const action = useAction();
  return (
    <form
      class="inline-form"
      aria-label={pt("cloneVoice")}
      onSubmit={(e) => {
        e.preventDefault();
        if (!file) return;
        void action.run(async () => {
          const sample = await manage.uploadCloneSample(file);
          await manage.cloneVoice({
            file_id: sample.file_id,
            voice_id: voiceId.trim() || undefined,
            preview_text: preview.trim() || undefined,
            source_filename: sample.filename.slice(0, 255),
          });
          setFile(null);
          setVoiceId("");
          setPreview("");
          (e.target as HTMLFormElement).reset();
          await onCloned();
        }, pt("voiceCloned"));
      }}
    >
      <label>
        {pt("cloneSample")}
        <input type="file" accept="audio/*" onChange={(e) => setFile((e.target as HTMLInputElement).files?.[0] ?? null)} />
      </label>
      <label>
        {pt("voiceId")}
        <input value={voiceId} onInput={value(setVoiceId)} maxLength={256} />
      </label>
      <label>
        {pt("previewText")}
        <input value={preview} onInput={value(setPreview)} maxLength={1000} />
      </label>
      <button class="primary" type="submit" disabled={action.busy || !file}>
        {action.busy ? pt("generating") : pt("cloneVoice")}
      </button>
      <Outcome message={action.message} error={action.error} />
    </form>
  );
}

function Voices({ onChanged }: { onChanged: () => Promise<void> }) {
  const list = useLoad(() => manage.voiceList());
  const [prompt, setPrompt] = useState("");
  const [preview, setPreview] = useState("");
  const [name, setName] = useState("");
  const design = useAction();
  const action = useAction();
  const reload = async () => {
    await Promise.all([list.reload(), onChanged()]);
  };
  return (
    <Section title={pt("voices")}>
      <form
        class="inline-form"
        aria-label={pt("designVoice")}
        onSubmit={(e) => {
          e.preventDefault();
          void design.run(async () => {
            await manage.designVoice({ prompt, preview_text: preview, display_name: name.trim() || null });
            setPrompt("");
            setPreview("");
            setName("");
            await reload();
          }, pt("voiceDesigned"));
        }}
      >
        <label class="wide">
          {pt("voicePrompt")}
          <textarea rows={2} value={prompt} onInput={value(setPrompt)} minLength={5} maxLength={500} required />
        </label>
        <label>
          {pt("previewText")}
          <input value={preview} onInput={value(setPreview)} maxLength={500} required />
        </label>
        <label>
          {pt("displayName")}
          <input value={name} onInput={value(setName)} maxLength={64} />
        </label>
        <button class="primary" type="submit" disabled={design.busy || prompt.trim().length < 5 || !preview.trim()}>
          {design.busy ? pt("generating") : pt("designVoice")}
        </button>
      </form>
      <Outcome message={design.message} error={design.error} />
      <CloneVoice onCloned={reload} />
      <LoadState state={list} />
      {list.data && list.data.items.length === 0 && <p class="muted">{pt("noVoices")}</p>}
      {list.data && (
        <ul class="stack">
          {list.data.items.map((v) => (
            <li key={v.voice_id} aria-label={v.display_name || v.voice_id}>
              <div class="card-head">
                <strong>{v.display_name || v.voice_id}</strong>
                <span>
                  <span class="badge">{v.source === "design" ? pt("designed") : pt("cloned")}</span>
                </span>
              </div>
              {v.notes && <p class="muted">{v.notes}</p>}
              <p class="muted">
                {pt("keptAlive")}: {formatTime(v.last_kept_alive_at)}
              </p>
              {v.demo_attachment_id && <Player att={{ id: v.demo_attachment_id, name: `${v.voice_id}.mp3` }} />}
              <div class="row-actions">
                {v.source !== "design" && (
                  <button
                    type="button"
                    disabled={action.busy}
                    onClick={() => void action.run(async () => {
                      await manage.keepAlive(v.voice_id);
                      await list.reload();
                    }, pt("keptAliveDone"))}
                  >
                    {pt("keepAlive")}
                  </button>
                )}
                <button
                  type="button"
                  class="danger"
                  disabled={action.busy}
                  onClick={() => {
                    if (confirm(pt("confirmDeleteVoice", { name: v.display_name || v.voice_id })))
                      void action.run(async () => {
                        await manage.deleteVoice(v.voice_id);
                        await reload();
                      });
                  }}
                >
                  {pt("delete")}
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
      <Outcome message={action.message} error={action.error} />
    </Section>
  );
}

export default function Creative() {
  const voices = useLoad(() => manage.voices());
  return (
    <div class="page-body">
      <Music />
      <Speech voices={voices.data} />
      <Voices onChanged={voices.reload} />
    </div>
  );
}
