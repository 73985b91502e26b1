// Request layer of the user console: every call to the server goes through
// request(), so JSON, the session cookie, error texts and "no answer" are
// handled in one place. A 401 is turned into the sign-in card by the page (fail).
class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

async function request(method, path, body) {
  const options = { method, credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, options);
  } catch (e) {
    throw new ApiError(i18n.t('error.network'), 0);
  }
  if (response.status === 204) return null;
  let data = null;
  try {
    const text = await response.text();
    if (text) data = JSON.parse(text);
  } catch (e) {
    data = null;  // a body that is not JSON counts as none
  }
  if (response.status < 200 || response.status > 299) {
    let message = '';
    if (data && typeof data === 'object') {
      if (data.code && i18n.has('error.' + data.code)) message = i18n.t('error.' + data.code);
      else if (typeof data.error === 'string' && data.error) message = data.error;
    }
    throw new ApiError(message || i18n.t('error.generic'), response.status);
  }
  return data;
}

// The three calls whose answer is a letter carry the page language, so the
// letter and the page its link opens match what the person is reading.
function langQuery() {
  return i18n.lang ? '?lang=' + encodeURIComponent(i18n.lang) : '';
}
const seg = (id) => '/api/segments/' + encodeURIComponent(id);
const nodePath = (id) => '/api/nodes/' + encodeURIComponent(id);
const invitePath = (code) => '/api/invites/' + encodeURIComponent(code);

const api = {
  session: () => request('GET', '/api/session'),
  login: (email, password) => request('POST', '/api/login', { email, password }),
  register: (email, password) => request('POST', '/api/register' + langQuery(), { email, password }),
  resend: (email) => request('POST', '/api/resend' + langQuery(), { email }),
  forgot: (email) => request('POST', '/api/forgot' + langQuery(), { email }),
  logout: () => request('POST', '/api/logout'),
  changePassword: (current, next) => request('POST', '/api/password', { current, new: next }),
  setPreferences: (prefs) => request('PUT', '/api/preferences', prefs),
  forgetCredentials: () => request('DELETE', '/api/credentials'),
  overview: () => request('GET', '/api/overview'),
  downloads: () => request('GET', '/api/downloads'),
  changelog: () => {
    const known = ['ru', 'en', 'de', 'fr', 'es', 'it', 'pt', 'ja', 'zh'];
    const lang = known.includes(i18n.lang) ? i18n.lang : 'en';
    return request('GET', '/api/changelog?lang=' + encodeURIComponent(lang));
  },
  segments: () => request('GET', '/api/segments'),
  suggestCidr: () => request('GET', '/api/segments/suggest-cidr'),
  createSegment: (name, mtu, autoApprove) => request('POST', '/api/segments', { name, mtu, autoApprove }),
  updateSegment: (id, name, mtu, autoApprove) => request('PUT', seg(id), { name, mtu, autoApprove }),
  deleteSegment: (id) => request('DELETE', seg(id)),
  orderSegments: (ids) => request('PUT', '/api/segments/order', { ids }),
  reissueSubnet: (id) => request('POST', seg(id) + '/subnet'),
  nodes: (id) => request('GET', seg(id) + '/nodes'),
  exportLogins: (id, password) => request('POST', seg(id) + '/export/logins', { password }),
  connections: (id) => request('GET', nodePath(id) + '/connections'),
  approveNode: (id) => request('POST', nodePath(id) + '/approve'),
  blockNode: (id, reason) => request('POST', nodePath(id) + '/block', { reason }),
  renameNode: (id, name, note, tag) => request('POST', nodePath(id) + '/rename', { name, note, tag }),
  setNodeColor: (id, color) => request('POST', nodePath(id) + '/color', { color }),
  setNodeNotify: (id, telegram, mail) => request('POST', nodePath(id) + '/notify', { telegram, mail }),
  moveNode: (id, segmentId) => request('POST', nodePath(id) + '/move', { segmentId }),
  notifications: () => request('GET', '/api/notifications'),
  saveNotifications: (record) => request('PUT', '/api/notifications', record),
  testNotification: (channel) => request('POST', '/api/notifications/test/' + encodeURIComponent(channel)),
  setCredentials: (id, user, password) => request('PUT', nodePath(id) + '/credentials', { user, password }),
  sshCommand: (id) => request('GET', nodePath(id) + '/ssh-command'),
  deleteNode: (id) => request('DELETE', nodePath(id)),
  invites: (id) => request('GET', seg(id) + '/invites'),
  createInvite: (id, note, maxUses, expiresDays) => request('POST', seg(id) + '/invites', { note, maxUses, expiresDays }),
  revokeInvite: (code) => request('POST', invitePath(code) + '/revoke'),
  deleteInvite: (code) => request('DELETE', invitePath(code)),
};
