// Numbers, sizes, durations and the transfer panel's lines, made from a
// progress record. Pure: values in, texts out.

var has_own = kestrova.texts.has_own;
var lookup_text = kestrova.texts.lookup_text;
var has_text = kestrova.texts.has_text;

// Numbers and progress

function count_of(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

var MIB = 1048576;

var BYTE_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

function format_bytes(value) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return '0 B';
  var unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return (unit === 0 ? value.toFixed(0) : value.toFixed(1)) + ' ' + BYTE_UNITS[unit];
}

function percent(done, total, full) {
  if (full) return 100;
  if (total > 0) return Math.min(100, Math.max(0, (100 * done) / total));
  return 0;
}

function format_percent(value) {
  return value.toFixed(1) + '%';
}

var OPS_FULL = Object.freeze(['checked', 'update-required', 'cached', 'preserving', 'complete', 'verified', 'copying', 'replacing', 'moved']);

var OPS_WITHOUT_FILE_PART = Object.freeze(['checked', 'update-required']);

var OPS_WITH_BYTES = Object.freeze(['hashing', 'downloading', 'moving']);

function overall_percent(progress) {
  var p = progress || {};
  if (p.stage === 'ready' || p.stage === 'moved') return 100;
  if (p.stage === 'checking') {
    var fileTotal = count_of(p.fileTotalBytes);
    var part = 0;
    if (OPS_WITHOUT_FILE_PART.indexOf(p.operation) < 0 && fileTotal > 0) {
      part = Math.min(1, count_of(p.fileCompletedBytes) / fileTotal);
    }
    return percent(count_of(p.checkedFiles) + part, count_of(p.totalFiles));
  }
  return percent(count_of(p.completedBytes), count_of(p.totalBytes));
}

function file_percent(progress) {
  var p = progress || {};
  var full = OPS_FULL.indexOf(p.operation) >= 0 || p.stage === 'ready' || p.stage === 'moved';
  return percent(count_of(p.fileCompletedBytes), count_of(p.fileTotalBytes), full);
}

function is_vc_runtime_stage(stage) {
  return typeof stage === 'string' && stage.indexOf('vc_runtime_') === 0;
}

function operation_text(language, operation) {
  var key = 'op_' + operation;
  return typeof operation === 'string' && has_text(key) ? lookup_text(language, key) : lookup_text(language, 'currentFile');
}

/** A span of whole seconds as "42 s", "3 min 5 s" or "1 h 20 min". */
function format_duration(language, seconds) {
  var total = Math.max(0, Math.round(count_of(seconds)));
  var h = Math.floor(total / 3600);
  var m = Math.floor((total % 3600) / 60);
  var sec = total % 60;
  if (h > 0) return lookup_text(language, 'durationHours', { h: h, m: m });
  if (m > 0) return lookup_text(language, 'durationMinutes', { m: m, s: sec });
  return lookup_text(language, 'durationSeconds', { s: sec });
}

/**
 * Speed and time left of a download, when the record carries them
 * (`bytesPerSecond`, `secondsLeft`); empty without them.
 */
function rate_detail(progress, language) {
  var p = progress || {};
  if (p.stage !== 'downloading') return '';
  var parts = [];
  if (typeof p.bytesPerSecond === 'number' && Number.isFinite(p.bytesPerSecond) && p.bytesPerSecond > 0) {
    parts.push(lookup_text(language, 'rate', { value: format_bytes(p.bytesPerSecond) }));
  }
  if (typeof p.secondsLeft === 'number' && Number.isFinite(p.secondsLeft) && p.secondsLeft >= 0) {
    parts.push(lookup_text(language, 'timeLeft', { time: format_duration(language, p.secondsLeft) }));
  }
  return parts.join(' · ');
}

/**
 * The line that sums up a job that ended well: files checked, files and
 * bytes downloaded, what changed files took from their old copies instead,
 * and how long it took.
 */
function job_summary(progress, seconds, language) {
  var p = progress || {};
  var values = {
    checked: count_of(p.checkedFiles),
    downloaded: count_of(p.completedFiles),
    bytes: format_bytes(count_of(p.completedBytes)),
    reused: format_bytes(count_of(p.reusedBytes)),
    time: format_duration(language, seconds)
  };
  if (values.downloaded === 0) return lookup_text(language, 'summaryNothing', values);
  return lookup_text(language, count_of(p.reusedBytes) > 0 ? 'summaryRebuilt' : 'summaryDownloaded', values);
}

/** The native text of a cancelled client update. */
var CANCELLED_TEXT = 'A frissítés megszakítva.';

/** Whether an error text is the end of a client update that the player cancelled. */
function is_cancelled_text(text) {
  return String(text == null ? '' : text).trim() === CANCELLED_TEXT;
}

/**
 * The stage the page shows for a progress record: "paused" while paused,
 * "cancelled" for a job that ended because it was cancelled (the record says
 * "error" with the cancel text), else the record's stage.
 */
function shown_stage(progress, paused) {
  var p = progress || {};
  if (paused) return 'paused';
  if (p.stage === 'error' && is_cancelled_text(p.message)) return 'cancelled';
  return typeof p.stage === 'string' ? p.stage : '';
}

var PANEL_KEYS = Object.freeze({
  manifest: 'panelManifest',
  checking: 'overallCheck',
  downloading: 'overallDownload',
  paused: 'panelPaused',
  'waiting-network': 'panelWaitingNetwork',
  ready: 'panelReady',
  moving: 'panelMoving',
  moved: 'panelMoved',
  cancelled: 'panelCancelled',
  error: 'panelFailed',
  failed: 'panelFailed'
});

/** Key of the transfer panel's header for a shown stage. */
function panel_header_key(stage) {
  return has_own(PANEL_KEYS, stage) ? PANEL_KEYS[stage] : 'transfer';
}

/** Everything the transfer panel shows for one progress record. */
function transfer_view(progress, language, paused) {
  var p = progress || {};
  var stage = shown_stage(p, paused);
  var t = function (key) { return lookup_text(language, key); };
  var checking = p.stage === 'checking';
  var overall = overall_percent(p);
  var filePct = file_percent(p);
  var overallDetail = checking
    ? count_of(p.checkedFiles) + ' / ' + count_of(p.totalFiles) + ' ' + t('files') + ' · ' + format_percent(overall)
    : format_bytes(count_of(p.completedBytes)) + ' / ' + format_bytes(count_of(p.totalBytes)) + ' · ' +
      count_of(p.completedFiles) + ' / ' + count_of(p.pendingFiles) + ' ' + t('files') + ' · ' + format_percent(overall);
  var rate = paused ? '' : rate_detail(p, language);
  if (rate) overallDetail += ' · ' + rate;
  var fileDetail = format_percent(filePct);
  if (OPS_WITH_BYTES.indexOf(p.operation) >= 0) {
    fileDetail += ' · ' + format_bytes(count_of(p.fileCompletedBytes)) + ' / ' + format_bytes(count_of(p.fileTotalBytes));
  }
  // Where the file comes from, and the origin a failure passed over.
  var origin_name = function (origin) { return String(origin).replace(/^https:\/\//, ''); };
  if (p.stage === 'downloading' && typeof p.origin === 'string' && p.origin) {
    fileDetail += ' · ' + lookup_text(language, 'fromOrigin', { origin: origin_name(p.origin) });
  }
  if (p.stage === 'downloading' && typeof p.passedOverOrigin === 'string' && p.passedOverOrigin) {
    fileDetail += ' · ' + lookup_text(language, 'passedOverOrigin', { origin: origin_name(p.passedOverOrigin) });
  }
  var destination = typeof p.destination === 'string' && p.destination ? p.destination : t('clientFolder');
  var actions = Array.isArray(p.recentActions) ? p.recentActions.slice().reverse() : [];
  return {
    state: stage,
    overallLabel: t(panel_header_key(stage)),
    overallDetail: overallDetail,
    overallPercent: overall,
    operationLabel: operation_text(language, p.operation),
    fileName: typeof p.file === 'string' && p.file ? p.file : '—',
    fileDetail: fileDetail,
    filePercent: filePct,
    destination: t('destination') + ': ' + destination,
    recentTitle: t('recent') + ' (' + actions.length + ')',
    recent: actions.map(function (action) {
      var a = action || {};
      return {
        line: operation_text(language, a.operation) + ' · ' + (typeof a.file === 'string' ? a.file : ''),
        destination: '→ ' + (typeof a.destination === 'string' ? a.destination : '')
      };
    })
  };
}

kestrova.format = {
  count_of: count_of,
  MIB: MIB,
  BYTE_UNITS: BYTE_UNITS,
  format_bytes: format_bytes,
  percent: percent,
  format_percent: format_percent,
  OPS_FULL: OPS_FULL,
  OPS_WITHOUT_FILE_PART: OPS_WITHOUT_FILE_PART,
  OPS_WITH_BYTES: OPS_WITH_BYTES,
  overall_percent: overall_percent,
  file_percent: file_percent,
  is_vc_runtime_stage: is_vc_runtime_stage,
  operation_text: operation_text,
  format_duration: format_duration,
  rate_detail: rate_detail,
  job_summary: job_summary,
  CANCELLED_TEXT: CANCELLED_TEXT,
  is_cancelled_text: is_cancelled_text,
  shown_stage: shown_stage,
  PANEL_KEYS: PANEL_KEYS,
  panel_header_key: panel_header_key,
  transfer_view: transfer_view
};
