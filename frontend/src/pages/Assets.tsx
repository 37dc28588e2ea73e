// Asset library: pictures, audio and files kept from conversations and the creative pages, by
// category, with favourites, downloads and deletion.
import { useEffect, useRef, useState } from "preact/hooks";
import { attachmentUrl } from "../api";
import { manage, type AssetItem } from "./api";
import { formatBytes } from "./forms";
import { pt, type PageKey } from "./texts";
import { Outcome, formatTime, useAction } from "./ui";

const CATEGORIES = ["image", "video", "music", "tts", "voice_clone", "voice_design", "audio", "file"] as const;
const CATEGORY_LABEL: Record<(typeof CATEGORIES)[number], PageKey> = {
  image: "catImage",
  video: "catVideo",
  music: "catMusic",
  tts: "catTts",
  voice_clone: "catVoiceClone",
  voice_design: "catVoiceDesign",
  audio: "catAudio",
  file: "catFile",
};
const PAGE_SIZE = 60;

function Preview({ item }: { item: AssetItem }) {
  if (item.is_image) return <img src={attachmentUrl(item.id, true)} alt={item.name} loading="lazy" decoding="async" />;
  if (item.category === "audio") return <audio controls preload="none" src={attachmentUrl(item.id, true)} aria-label={item.name} />;
  if (item.category === "video") return <video controls preload="none" src={attachmentUrl(item.id, true)} aria-label={item.name} />;
  return null;
}

export default function Assets() {
  const [category, setCategory] = useState<(typeof CATEGORIES)[number]>("image");
  const [favorites, setFavorites] = useState(false);
  const [items, setItems] = useState<AssetItem[]>([]);
  const [next, setNext] = useState<number | null>(null);
  const [total, setTotal] = useState<number | null>(null);
  const action = useAction();

  // A page of another filter that arrives after the filter changed is dropped.
  const filter = useRef("");
  const load = (cursor: number) =>
    action.run(async () => {
      const key = `${category}/${favorites}`;
      filter.current = key;
      const r = await manage.assets(category, favorites ? true : null, cursor, PAGE_SIZE);
      if (filter.current !== key) return;
      setItems((prev) => (cursor === 0 ? r.items : [...prev, ...r.items]));
      setNext(r.next_cursor);
      setTotal(r.total);
    });

  useEffect(() => {
    setItems([]);
    setTotal(null);
    void load(0);
  }, [category, favorites]);

  const replace = (fresh: AssetItem) => setItems((list) => list.map((x) => (x.id === fresh.id ? fresh : x)));

  return (
    <div class="page-body">
      <div class="inline-form">
        <label>
          {pt("category")}
          <select value={category} onChange={(e) => setCategory((e.target as HTMLSelectElement).value as typeof category)}>
            {CATEGORIES.map((c) => (
              <option key={c} value={c}>
                {pt(CATEGORY_LABEL[c])}
              </option>
            ))}
          </select>
        </label>
        <label class="check">
          <input type="checkbox" checked={favorites} onChange={(e) => setFavorites((e.target as HTMLInputElement).checked)} />
          {pt("favoritesOnly")}
        </label>
      </div>
      <p class="muted" role="status">
        {total === null ? pt("loading") : pt("assetCount", { n: total })}
      </p>
      <Outcome message="" error={action.error} />
      <ul class="grid" aria-label={pt(CATEGORY_LABEL[category])}>
        {items.map((item) => (
          <li key={item.id} aria-label={item.name}>
            <Preview item={item} />
            <strong class="asset-name">{item.name}</strong>
            <span class="muted">
              {formatBytes(item.size)} · {formatTime(item.created_at)}
            </span>
            {item.preview_text && <span class="muted clamp">{item.preview_text}</span>}
            <div class="row-actions">
              <button
                type="button"
                class="icon"
                aria-pressed={item.favorite}
                aria-label={item.favorite ? pt("unfavorite", { name: item.name }) : pt("favorite", { name: item.name })}
                onClick={() => void action.run(async () => replace(await manage.setFavorite(item.id, !item.favorite)))}
              >
                {item.favorite ? "★" : "☆"}
              </button>
              <a class="file" href={attachmentUrl(item.id, false)} download={item.name}>
                {pt("download")}
              </a>
              <button
                type="button"
                class="icon danger"
                aria-label={pt("deleteAsset", { name: item.name })}
                onClick={() => {
                  if (confirm(pt("confirmDeleteAsset", { name: item.name })))
                    void action.run(async () => {
                      await manage.deleteAsset(item.id);
                      setItems((list) => list.filter((x) => x.id !== item.id));
                      setTotal((n) => (n === null ? n : n - 1));
                    });
                }}
              >
                ×
              </button>
            </div>
          </li>
        ))}
      </ul>
      {total === 0 && <p class="muted">{pt("noAssets")}</p>}
      {next !== null && (
        <button type="button" disabled={action.busy} onClick={() => void load(next)}>
          {pt("loadMore")}
        </button>
      )}
    </div>
  );
}
