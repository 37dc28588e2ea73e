// The UI's two languages. English is the reference table; every key has a Chinese text.

const en = {
  appName: "Corvane",
  newChat: "New chat",
  chats: "Chats",
  projects: "Projects",
  newProject: "New project",
  projectName: "Project name",
  newChatInProject: "New chat in {name}",
  deleteProject: "Delete project",
  confirmDeleteProject: "Delete the project “{name}” and all its chats?",
  untitled: "New conversation",
  rename: "Rename",
  renameTitle: "New title",
  delete: "Delete",
  save: "Save",
  cancel: "Cancel",
  confirmDelete: "Delete the chat “{title}”? This cannot be undone.",
  conversation: "Conversation",
  emptyChat: "Ask anything. Attach files by button, drag and drop or paste.",
  you: "You",
  assistant: "Assistant",
  guidance: "Guidance",
  placeholder: "Message Corvane… (Enter sends, Shift+Enter new line)",
  guidePlaceholder: "Guide the running answer… (Enter sends, Esc stops)",
  send: "Send",
  sendGuidance: "Send guidance",
  stop: "Stop",
  attach: "Attach files",
  removeAttachment: "Remove {name}",
  uploading: "Uploading…",
  uploadFailed: "Upload failed: {error}",
  dropHere: "Drop files to attach",
  download: "Download {name}",
  sources: "Sources",
  toolRunning: "Running {tool}…",
  toolDone: "{tool} finished in {seconds} s",
  toolFailed: "{tool} failed",
  approvalTitle: "Run this shell command?",
  approvalRisk: "Risk",
  approvalDir: "Working directory",
  approvalTimeout: "Answer within {seconds} s",
  approve: "Approve",
  refuse: "Refuse",
  approved: "Approved",
  refused: "Refused",
  approvalExpired: "Expired without an answer",
  connecting: "Connecting…",
  reconnecting: "Connection lost, reconnecting…",
  connected: "Connected",
  error: "Error",
  showEarlier: "Show earlier messages",
  sidebar: "Sessions",
  openSidebar: "Open the session list",
  closeSidebar: "Close the session list",
  thinking: "Working…",
  manage: "Manage",
  page_settings: "Settings",
  page_tasks: "Tasks",
  page_skills: "Skills",
  page_memory: "Memory",
  page_storage: "Storage",
  page_knowledge: "Knowledge",
  page_assets: "Assets",
  page_usage: "Token usage",
  page_creative: "Creative",
  pageLoading: "Loading…",
  pageLoadFailed: "The page could not be loaded: {error}",
  retry: "Retry",
} as const;

export type MessageKey = keyof typeof en;

const zh: Record<MessageKey, string> = {
  appName: "Corvane",
  newChat: "新对话",
  chats: "对话",
  projects: "项目",
  newProject: "新建项目",
  projectName: "项目名称",
  newChatInProject: "在 {name} 中新建对话",
  deleteProject: "删除项目",
  confirmDeleteProject: "删除项目“{name}”及其全部对话？",
  untitled: "新的对话",
  rename: "重命名",
  renameTitle: "新标题",
  delete: "删除",
  save: "保存",
  cancel: "取消",
  confirmDelete: "删除对话“{title}”？此操作无法撤销。",
  conversation: "对话内容",
  emptyChat: "有什么可以帮你？可以用按钮、拖放或粘贴添加文件。",
  you: "你",
  assistant: "助手",
  guidance: "引导",
  placeholder: "给 Corvane 发消息…（Enter 发送，Shift+Enter 换行）",
  guidePlaceholder: "引导正在进行的回答…（Enter 发送，Esc 停止）",
  send: "发送",
  sendGuidance: "发送引导",
  stop: "停止",
  attach: "添加文件",
  removeAttachment: "移除 {name}",
  uploading: "正在上传…",
  uploadFailed: "上传失败：{error}",
  dropHere: "松开以添加文件",
  download: "下载 {name}",
  sources: "来源",
  toolRunning: "正在运行 {tool}…",
  toolDone: "{tool} 已完成，用时 {seconds} 秒",
  toolFailed: "{tool} 失败",
  approvalTitle: "要运行这条 Shell 命令吗？",
  approvalRisk: "风险",
  approvalDir: "工作目录",
  approvalTimeout: "请在 {seconds} 秒内回答",
  approve: "批准",
  refuse: "拒绝",
  approved: "已批准",
  refused: "已拒绝",
  approvalExpired: "已超时，未作回答",
  connecting: "正在连接…",
  reconnecting: "连接已断开，正在重连…",
  connected: "已连接",
  error: "错误",
  showEarlier: "显示更早的消息",
  sidebar: "会话",
  openSidebar: "打开会话列表",
  closeSidebar: "关闭会话列表",
  thinking: "处理中…",
  manage: "管理",
  page_settings: "设置",
  page_tasks: "任务中心",
  page_skills: "技能",
  page_memory: "记忆",
  page_storage: "存储",
  page_knowledge: "知识库",
  page_assets: "素材库",
  page_usage: "Token 用量",
  page_creative: "创作",
  pageLoading: "加载中…",
  pageLoadFailed: "页面加载失败：{error}",
  retry: "重试",
};

export type Locale = "en" | "zh";
export const tables: Record<Locale, Record<MessageKey, string>> = { en, zh };

/** Picks the first supported language from the browser's list; English when none fits. */
export function pickLocale(languages: readonly string[]): Locale {
  for (const lang of languages) {
    const base = lang.toLowerCase().split(/[-_]/)[0];
    if (base === "zh") return "zh";
    if (base === "en") return "en";
  }
  return "en";
}

let current: Locale = "en";

export function setLocale(l: Locale): void {
  current = l;
}

export function locale(): Locale {
  return current;
}

/** The text of a key in the current language, with {name} placeholders filled in. */
export function t(key: MessageKey, params?: Record<string, string | number>): string {
  const template = tables[current][key] ?? en[key];
  if (!params) return template;
  return template.replace(/\{(\w+)\}/g, (m, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : m,
  );
}
