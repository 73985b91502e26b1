// English help page. Prose written for this language; see help.js for the interface.
help.register('en', function (ctx) {
  const e = help.escape;
  const server = e(ctx.server || '');
  const version = e(ctx.version || '1.0.0');
  const code = 'ORB-XXXX-XXXX-XXXX';
  const sections = [
    ['about', 'What this is', `
<p>ORB-Lattice puts your computers on one private Ethernet segment across the internet. Machines in an office, at home and on a rented server see each other as if they were plugged into the same switch: they get addresses from one subnet, find each other by broadcast and talk with any protocol that runs over Ethernet.</p>
<h3>How it differs from a classic VPN</h3>
<p>Every machine keeps a single outgoing HTTPS connection to this server (${server}). Nothing has to be opened or forwarded on routers, and machines behind NAT or a strict firewall take part like any other. The server switches the Ethernet frames between the machines of a segment by MAC address; it never routes them anywhere else.</p>
<h3>The parts</h3>
<ul>
<li><b>The server</b> is this site. It keeps the accounts, the segments and the machines and relays the traffic.</li>
<li><b>An account</b> is yours: you sign in with your e-mail address and manage everything from this console.</li>
<li><b>A segment</b> is one virtual network with its own subnet. An account can have several.</li>
<li><b>The client</b> (the program <code>orblat</code>) runs on every machine, creates a virtual network adapter and keeps the connection to the server.</li>
</ul>`],
    ['account', 'Your account', `
<h3>Registering and confirming the address</h3>
<p>On the sign-in page choose “Register”, type your address and a password of at least eight characters. The server sends a letter with a link; the account works once the link has been opened. If the letter does not arrive, look into the spam folder, then use “Send the confirmation letter again”.</p>
<h3>A forgotten password</h3>
<p>Type your address on the sign-in page and choose “Forgot your password?”. The letter holds a link that works once and for two hours. Setting a new password signs the account out in every browser.</p>
<h3>Changing the password</h3>
<p>The “Password” button in the top bar asks for the current password and the new one twice. Afterwards you sign in again with the new password.</p>
<h3>Lockout after wrong passwords</h3>
<p>After several wrong passwords in a row the account is locked for a while (by default five attempts within 15 minutes lock it for 30 minutes). The page says how long. A password reset by letter lifts the lock at once; so can the server administrator.</p>`],
    ['download', 'Download', `
<p>Client files published on this server:</p>
${ctx.downloads || ''}
<p>Linux machines are best installed from the package repository (see below), which also brings updates.</p>`],
    ['windows', 'Installing on Windows', `
<h3>The installer</h3>
<p>Run <code>orblat-setup-${version}.exe</code> from the download list. Its last step asks for the server address and an invitation code; with them the machine joins right away and the client starts as a service.</p>
<h3>The portable folder</h3>
<p>Without installing, unpack the folder build and run in a command prompt opened as administrator:</p>
<pre class="cmd">orblat join -server ${server} -invite ${code}
orblat -service install
orblat -service start</pre>
<p>The tray icon can run quietly: it then shows no pop-up messages, only its colour.</p>
<h3>Unattended installation of many machines</h3>
<p>The installer takes the details on its command line, so one line in a deployment script installs and joins a machine:</p>
<pre class="cmd">orblat-setup-${version}.exe /S /SERVER=${server} /INVITE=${code}</pre>
<p>One invitation with a limit of uses (or none) serves a whole batch of machines.</p>
<h3>Entering the details later</h3>
<p>If the installer was run without a code, open a command prompt as administrator and run the <code>orblat join</code> line shown above, then <code>orblat -service start</code>.</p>`],
    ['debian', 'Installing on Debian and Ubuntu', `
<h3>From the package repository (recommended)</h3>
<p>This server publishes its own signed package repository. Add its key and its source line, install the package <code>orb-lattice</code>, join the network and start the service:</p>
<pre class="cmd">sudo curl -fsSLo /usr/share/keyrings/orb-repo.gpg ${server}/apt/orb-repo.gpg
echo "deb [signed-by=/usr/share/keyrings/orb-repo.gpg] ${server}/apt stable main" | sudo tee /etc/apt/sources.list.d/orb-repo.list
sudo apt update
sudo apt install orb-lattice
sudo orblat join -server ${server} -invite ${code}
sudo systemctl start orblat</pre>
<p><code>orblat join</code> enrols the machine and remembers the network; the service <code>orblat</code> then keeps every remembered network connected and starts with the system.</p>
<h3>Updating</h3>
<p>The client is updated with the rest of the system:</p>
<pre class="cmd">sudo apt update
sudo apt install --only-upgrade orb-lattice</pre>
<p>The console can also run this for you (see “Updating the client from the dashboard”).</p>
<h3>Installing the single package file instead</h3>
<p>Where the machine cannot reach the repository, download the <code>.deb</code> file from the download list, copy it over and install it with <code>sudo apt install ./orb-lattice_${version}_amd64.deb</code>; then join as above. Such a machine is not updated by <code>apt</code>.</p>
<h3>Checking that the service runs</h3>
<pre class="cmd">systemctl status orblat
sudo orblat status</pre>
<p>The status lists every network with its state; <code>journalctl -u orblat</code> shows the service’s log.</p>`],
    ['firststeps', 'First steps in the dashboard', `
<ol>
<li>Create a segment with “New segment”: give it a name; the server picks a free subnet.</li>
<li>Below the machine table, create an invitation code with “New invitation”.</li>
<li>Install the client on a machine and join it with that code: the joining card shows the exact commands with this server’s address and the code.</li>
<li>The machine appears in the table as waiting. Press “Approve”, and a few seconds later it is online.</li>
</ol>
<h3>Automatic approval</h3>
<p>In the segment’s settings, “Approve new machines automatically” lets every machine with a valid code in without waiting for you. Keep it off unless the code stays in trusted hands.</p>
<h3>Deleting and ordering segments</h3>
<p>A segment is deleted from its settings, after a confirmation; its machines lose the network at once and must join again to come back. Drag segments in the list on the left to put them in the order you like; a right click on a segment opens its settings.</p>`],
    ['several', 'A computer in several networks', `
<p>A machine can belong to several segments at once: each network gets its own virtual adapter and its own address. Join each one with its own invitation code:</p>
<pre class="cmd">sudo orblat join -server ${server} -invite ORB-AAAA-AAAA-AAAA
sudo orblat join -server ${server} -invite ORB-BBBB-BBBB-BBBB</pre>
<h3>Joining another server</h3>
<p>The networks may come from different servers: give the other server’s address with <code>-server</code>. Each network keeps its own token.</p>
<h3>The client’s commands</h3>
<pre class="cmd">sudo orblat list
sudo orblat status
sudo orblat down NETWORK
sudo orblat up NETWORK
sudo orblat leave NETWORK</pre>
<p><code>list</code> and <code>status</code> show the networks; <code>down</code> switches one off without forgetting it, <code>up</code> switches it on again; <code>leave</code> leaves it for good (the machine disappears from the segment).</p>
<h3>What cannot be done</h3>
<p>Two networks whose subnets overlap cannot live on one machine, and the same segment cannot be joined twice; the client refuses both with a message.</p>`],
    ['table', 'The members table', `
<h3>Columns</h3>
<p>The name with a coloured dot (green online, grey offline, amber waiting, red blocked), the tag, the address, the MAC address, the system with memory and processor load, the platform, the client version (marked when it is behind), when the machine was last seen or how long it has been connected, the current rate down and up, and the total traffic. Some columns are switched on and off in Settings.</p>
<h3>Row buttons</h3>
<p>The pencil renames the machine and edits its note; the tag has a pencil of its own; the copy button next to the address copies it. For Linux machines there are the PuTTY command, the terminal and, when the client is behind, the update. “Log” shows the machine’s connections, “Block” cuts it off, “Delete” removes it.</p>
<h3>Moving and removing</h3>
<p>Drag a row onto another segment in the list on the left, or use the row menu, to move the machine there: it keeps its identity, gets an address in the new subnet and reconnects. Removing a machine deletes it and its connection log; to come back it has to join again with an invitation code.</p>
<h3>Searching, sorting and export</h3>
<p>The search box filters by name, note and tag; Escape empties it. Click the headings Name, Platform, Last seen or Traffic to sort; the choice is remembered by the browser. “Export” saves the machines as a CSV file for a spreadsheet, with or without the saved logins.</p>
<h3>The row menu</h3>
<p>A right click on a row opens its menu: a row colour, Telegram and mail marks (the bell and the envelope) and moving to another segment. The marks choose which machines raise notices when “For every machine” is off; the messages themselves are set up in Settings, where the test buttons check them.</p>`],
    ['terminal', 'The terminal', `
<p>The terminal button opens an ordinary SSH login to a Linux machine right in the browser. No port is opened anywhere: the server asks the client to open a connection back to port 22 of its own machine through its existing link. The login can be remembered; the password is kept sealed on the server and never comes back to the page.</p>
<h3>What the machine needs</h3>
<p>A running SSH server on port 22 (<code>sudo apt install openssh-server</code>) that accepts password logins, and an online, approved client.</p>`],
    ['update', 'Updating the client from the dashboard', `
<p>When a Linux machine’s client is older than the newest one, its row gets an update button. The server logs in over SSH and runs <code>apt-get update</code> and <code>apt-get install --only-upgrade orb-lattice</code>. The client restarts during the update, so the connection ends: that is the normal ending. The output is also written to a log file on the machine. The login needs root or sudo.</p>
<h3>Updating every client of a segment</h3>
<p>“Update all” in the segment’s header lists every machine that is behind. They are updated one at a time (the default) or all at once; the versions in the table change when the machines reconnect.</p>`],
    ['settings', 'Settings', `
<p>The Settings page holds the display switches of the table (PuTTY column, terminal and update buttons, note above the name, the system, MAC and tag columns), the page language, the notifications, and the saved passwords. “Let saved passwords reach this page” is needed for PuTTY lines and exports with passwords; “Forget every saved login” erases them all. The user console and the administrator’s pages sign in separately: signing out of one does not end the other.</p>`],
    ['invites', 'Invitations', `
<p>An invitation code looks like <code>${code}</code>. It may be limited in uses and in days. “Revoke” stops a code from working, “Delete” removes a dead code from the list, the copy button copies it. Revoking or deleting a code never affects machines that have already joined with it.</p>`],
    ['tray', 'The notification icon (Windows)', `
<p>On Windows the client shows an icon next to the clock: green when connected, amber while waiting for approval or reconnecting, red when blocked or stopped. Its menu shows the address, opens this console, switches the network off and on and shows the log. The client checks for updates every six hours and updates itself.</p>`],
    ['check', 'Checking that everything works', `
<pre class="cmd">sudo orblat status</pre>
<p>The status shows every network with its server, segment, address and state.</p>
<h3>Client states</h3>
<ul>
<li><b>waiting for approval</b>: enrolled; approve the machine in the table.</li>
<li><b>connected</b>: the link is up and the adapter has its address.</li>
<li><b>reconnecting</b>: the link dropped; the client tries again by itself.</li>
<li><b>blocked</b>: the owner blocked the machine; the reason is shown.</li>
<li><b>switched off</b>: the network was switched off with <code>orblat down</code>.</li>
</ul>
<p>Then try <code>ping</code> to another machine’s address from the table.</p>`],
    ['using', 'Using it', `
<p>Everything that works on a local network works here: shared folders (SMB), SSH, remote desktop, printers, games that find each other by broadcast, backups to a machine at home.</p>
<h3>Reaching machines by name</h3>
<p>Addresses stay the same as long as a machine stays in its segment, so names can be written into <code>/etc/hosts</code> (on Windows <code>C:\\Windows\\System32\\drivers\\etc\\hosts</code>). Machines that announce themselves by mDNS or NetBIOS are found by name without that.</p>`],
    ['trouble', 'If something does not work', `
<ul>
<li><b>The machine does not appear in the table.</b> The code is revoked, used up or expired, or the server address is mistyped; the client prints the reason.</li>
<li><b>The machine waits forever.</b> It needs your approval: press “Approve”.</li>
<li><b>Online, but no ping.</b> A firewall on the machine blocks the virtual adapter; allow it, or allow ICMP.</li>
<li><b>It keeps reconnecting.</b> An unstable connection or a proxy that cuts long connections; notices about it can be switched on in Settings.</li>
<li><b>The terminal does not connect.</b> No SSH server on port 22, or password logins are switched off in its configuration.</li>
<li><b>Two machines with the same address.</b> A copied virtual machine carries the other’s token: run <code>orblat leave</code> on the copy and join it again.</li>
</ul>`],
    ['admin', 'The server administrator’s pages', `
<p>The server’s administrator works on separate pages at <code>${server}/admin</code>: server figures, accounts (block, unlock, remove), the mail server, registration, the lockout rules, the addresses allowed to open those pages, and moving the whole server to another one by export and import. The administrator does not see anybody’s segments.</p>
<h3>The server-wide proxy</h3>
<p>Where Telegram cannot be reached directly, the administrator sets one proxy through which every account’s bot sends its messages. Your bot and chats stay yours, in Settings.</p>`],
  ];
  const toc = sections.map(([id, title]) => `<li><a href="#help-${id}">${title}</a></li>`).join('');
  const body = sections.map(([id, title, html]) => `<section id="help-${id}"><h2>${title}</h2>${html}</section>`).join('');
  return `<div class="help"><h1>Help</h1><nav class="help-toc"><ol>${toc}</ol></nav>${body}</div>`;
});
