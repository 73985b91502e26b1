// Deutsche Hilfeseite. Für diese Sprache geschriebener Text; die Schnittstelle steht in help.js.
help.register('de', function (ctx) {
  const e = help.escape;
  const server = e(ctx.server || '');
  const version = e(ctx.version || '1.0.0');
  const code = 'ORB-XXXX-XXXX-XXXX';
  const sections = [
    ['about', 'Worum es geht', `
<p>ORB-Lattice verbindet Ihre Computer über das Internet zu einem privaten Ethernet-Segment. Geräte im Büro, zu Hause und auf einem gemieteten Server sehen einander, als steckten sie am selben Switch: sie erhalten Adressen aus einem gemeinsamen Subnetz, finden sich per Broadcast und sprechen jedes Protokoll, das über Ethernet läuft.</p>
<h3>Der Unterschied zu einem klassischen VPN</h3>
<p>Jedes Gerät hält eine einzige ausgehende HTTPS-Verbindung zu diesem Server (${server}). Auf Routern muss nichts geöffnet oder weitergeleitet werden, und Geräte hinter NAT oder einer strengen Firewall nehmen wie alle anderen teil. Der Server vermittelt die Ethernet-Frames zwischen den Geräten eines Segments anhand der MAC-Adresse; er routet sie nirgendwo anders hin.</p>
<h3>Die Bestandteile</h3>
<ul>
<li><b>Der Server</b> ist diese Website. Er verwaltet die Konten, Segmente und Geräte und leitet den Datenverkehr weiter.</li>
<li><b>Ein Konto</b> gehört Ihnen: Sie melden sich mit Ihrer E-Mail-Adresse an und verwalten alles über diese Konsole.</li>
<li><b>Ein Segment</b> ist ein virtuelles Netzwerk mit eigenem Subnetz. Ein Konto kann mehrere haben.</li>
<li><b>Der Client</b> (das Programm <code>orblat</code>) läuft auf jedem Gerät, legt einen virtuellen Netzwerkadapter an und hält die Verbindung zum Server.</li>
</ul>`],
    ['account', 'Ihr Konto', `
<h3>Registrieren und Adresse bestätigen</h3>
<p>Wählen Sie auf der Anmeldeseite „Registrieren“ und geben Sie Ihre Adresse und ein Passwort mit mindestens acht Zeichen ein. Der Server schickt eine E-Mail mit einem Link; das Konto ist nutzbar, sobald der Link geöffnet wurde. Kommt keine E-Mail an, sehen Sie im Spam-Ordner nach und verwenden Sie dann „Bestätigungs-E-Mail erneut senden“.</p>
<h3>Passwort vergessen</h3>
<p>Geben Sie auf der Anmeldeseite Ihre Adresse ein und wählen Sie „Passwort vergessen?“. Die E-Mail enthält einen Link, der einmal und zwei Stunden lang gilt. Wird ein neues Passwort gesetzt, wird das Konto in allen Browsern abgemeldet.</p>
<h3>Passwort ändern</h3>
<p>Die Schaltfläche „Passwort“ in der oberen Leiste fragt nach dem aktuellen Passwort und zweimal nach dem neuen. Danach melden Sie sich mit dem neuen Passwort erneut an.</p>
<h3>Sperre nach falschen Passwörtern</h3>
<p>Nach mehreren falschen Passwörtern hintereinander wird das Konto für eine Weile gesperrt (standardmäßig sperren fünf Versuche innerhalb von 15 Minuten es für 30 Minuten). Die Seite zeigt an, wie lange. Ein Zurücksetzen des Passworts per E-Mail hebt die Sperre sofort auf; das kann auch der Administrator des Servers.</p>`],
    ['download', 'Download', `
<p>Auf diesem Server veröffentlichte Client-Dateien:</p>
${ctx.downloads || ''}
<p>Linux-Geräte installieren Sie am besten aus der Paketquelle (siehe unten), die auch die Updates liefert.</p>`],
    ['windows', 'Installation unter Windows', `
<h3>Das Installationsprogramm</h3>
<p>Starten Sie <code>orblat-setup-${version}.exe</code> aus der Download-Liste. Der letzte Schritt fragt nach der Serveradresse und einem Einladungscode; damit tritt das Gerät sofort bei und der Client startet als Dienst.</p>
<h3>Der portable Ordner</h3>
<p>Ohne Installation entpacken Sie die Ordnerversion und führen in einer als Administrator geöffneten Eingabeaufforderung aus:</p>
<pre class="cmd">orblat join -server ${server} -invite ${code}
orblat -service install
orblat -service start</pre>
<p>Das Symbol im Infobereich kann still arbeiten: Es zeigt dann keine Popup-Meldungen, nur seine Farbe.</p>
<h3>Unbeaufsichtigte Installation vieler Geräte</h3>
<p>Das Installationsprogramm nimmt die Angaben auf der Befehlszeile entgegen, sodass eine Zeile in einem Verteilungsskript ein Gerät installiert und beitreten lässt:</p>
<pre class="cmd">orblat-setup-${version}.exe /S /SERVER=${server} /INVITE=${code}</pre>
<p>Eine Einladung mit begrenzter (oder unbegrenzter) Zahl von Verwendungen reicht für eine ganze Reihe von Geräten.</p>
<h3>Angaben später eingeben</h3>
<p>Wurde das Installationsprogramm ohne Code ausgeführt, öffnen Sie eine Eingabeaufforderung als Administrator und führen die oben gezeigte Zeile <code>orblat join</code> aus, danach <code>orblat -service start</code>.</p>`],
    ['debian', 'Installation unter Debian und Ubuntu', `
<h3>Aus der Paketquelle (empfohlen)</h3>
<p>Dieser Server veröffentlicht eine eigene signierte Paketquelle. Fügen Sie ihren Schlüssel und ihre Quellzeile hinzu, installieren Sie das Paket <code>orb-lattice</code>, treten Sie dem Netzwerk bei und starten Sie den Dienst:</p>
<pre class="cmd">sudo curl -fsSLo /usr/share/keyrings/orb-repo.gpg ${server}/apt/orb-repo.gpg
echo "deb [signed-by=/usr/share/keyrings/orb-repo.gpg] ${server}/apt stable main" | sudo tee /etc/apt/sources.list.d/orb-repo.list
sudo apt update
sudo apt install orb-lattice
sudo orblat join -server ${server} -invite ${code}
sudo systemctl start orblat</pre>
<p><code>orblat join</code> meldet das Gerät an und merkt sich das Netzwerk; der Dienst <code>orblat</code> hält danach jedes gemerkte Netzwerk verbunden und startet mit dem System.</p>
<h3>Aktualisieren</h3>
<p>Der Client wird zusammen mit dem übrigen System aktualisiert:</p>
<pre class="cmd">sudo apt update
sudo apt install --only-upgrade orb-lattice</pre>
<p>Die Konsole kann das auch für Sie erledigen (siehe „Den Client aus dem Dashboard aktualisieren“).</p>
<h3>Stattdessen die einzelne Paketdatei installieren</h3>
<p>Erreicht das Gerät die Paketquelle nicht, laden Sie die <code>.deb</code>-Datei aus der Download-Liste herunter, kopieren sie hinüber und installieren sie mit <code>sudo apt install ./orb-lattice_${version}_amd64.deb</code>; dann treten Sie wie oben bei. Ein solches Gerät wird nicht über <code>apt</code> aktualisiert.</p>
<h3>Prüfen, ob der Dienst läuft</h3>
<pre class="cmd">systemctl status orblat
sudo orblat status</pre>
<p>Der Status listet jedes Netzwerk mit seinem Zustand auf; <code>journalctl -u orblat</code> zeigt das Protokoll des Dienstes.</p>`],
    ['firststeps', 'Erste Schritte im Dashboard', `
<ol>
<li>Legen Sie mit „Neues Segment“ ein Segment an: Geben Sie ihm einen Namen; der Server wählt ein freies Subnetz.</li>
<li>Erzeugen Sie unter der Gerätetabelle mit „Neue Einladung“ einen Einladungscode.</li>
<li>Installieren Sie den Client auf einem Gerät und lassen Sie es mit diesem Code beitreten: Die Karte zum Beitreten zeigt die genauen Befehle mit der Adresse dieses Servers und dem Code.</li>
<li>Das Gerät erscheint in der Tabelle als wartend. Klicken Sie auf „Zulassen“, und wenige Sekunden später ist es online.</li>
</ol>
<h3>Automatische Zulassung</h3>
<p>In den Einstellungen des Segments lässt „Neue Geräte automatisch zulassen“ jedes Gerät mit gültigem Code herein, ohne auf Sie zu warten. Lassen Sie die Option ausgeschaltet, sofern der Code nicht in vertrauenswürdigen Händen bleibt.</p>
<h3>Segmente löschen und anordnen</h3>
<p>Ein Segment wird nach einer Bestätigung in seinen Einstellungen gelöscht; seine Geräte verlieren sofort das Netzwerk und müssen erneut beitreten, um zurückzukommen. Ziehen Sie Segmente in der Liste links in die gewünschte Reihenfolge; ein Rechtsklick auf ein Segment öffnet seine Einstellungen.</p>`],
    ['several', 'Ein Computer in mehreren Netzwerken', `
<p>Ein Gerät kann mehreren Segmenten gleichzeitig angehören: Jedes Netzwerk erhält einen eigenen virtuellen Adapter und eine eigene Adresse. Treten Sie jedem mit seinem eigenen Einladungscode bei:</p>
<pre class="cmd">sudo orblat join -server ${server} -invite ORB-AAAA-AAAA-AAAA
sudo orblat join -server ${server} -invite ORB-BBBB-BBBB-BBBB</pre>
<h3>Einem anderen Server beitreten</h3>
<p>Die Netzwerke dürfen von verschiedenen Servern stammen: Geben Sie die Adresse des anderen Servers mit <code>-server</code> an. Jedes Netzwerk behält sein eigenes Token.</p>
<h3>Die Befehle des Clients</h3>
<pre class="cmd">sudo orblat list
sudo orblat status
sudo orblat down NETZWERK
sudo orblat up NETZWERK
sudo orblat leave NETZWERK</pre>
<p><code>list</code> und <code>status</code> zeigen die Netzwerke; <code>down</code> schaltet eines aus, ohne es zu vergessen, <code>up</code> schaltet es wieder ein; <code>leave</code> verlässt es endgültig (das Gerät verschwindet aus dem Segment).</p>
<h3>Was nicht geht</h3>
<p>Zwei Netzwerke mit sich überschneidenden Subnetzen können nicht auf einem Gerät bestehen, und demselben Segment kann man nicht zweimal beitreten; der Client lehnt beides mit einer Meldung ab.</p>`],
    ['table', 'Die Mitgliedertabelle', `
<h3>Spalten</h3>
<p>Der Name mit einem farbigen Punkt (grün online, grau offline, gelb wartend, rot gesperrt), das Tag, die Adresse, die MAC-Adresse, das System mit Arbeitsspeicher und Prozessorauslastung, die Plattform, die Client-Version (markiert, wenn sie veraltet ist), wann das Gerät zuletzt gesehen wurde oder wie lange es verbunden ist, die aktuelle Rate im Down- und Upload und das gesamte Datenvolumen. Einige Spalten werden in den Einstellungen ein- und ausgeschaltet.</p>
<h3>Schaltflächen einer Zeile</h3>
<p>Der Stift benennt das Gerät um und bearbeitet seine Notiz; das Tag hat einen eigenen Stift; die Kopierschaltfläche neben der Adresse kopiert sie. Für Linux-Geräte gibt es den PuTTY-Befehl, das Terminal und, wenn der Client veraltet ist, das Update. „Protokoll“ zeigt die Verbindungen des Geräts, „Sperren“ trennt es ab, „Löschen“ entfernt es.</p>
<h3>Verschieben und Entfernen</h3>
<p>Ziehen Sie eine Zeile auf ein anderes Segment in der Liste links oder verwenden Sie das Zeilenmenü, um das Gerät dorthin zu verschieben: Es behält seine Identität, erhält eine Adresse im neuen Subnetz und verbindet sich neu. Das Entfernen eines Geräts löscht es samt seinem Verbindungsprotokoll; um zurückzukommen, muss es mit einem Einladungscode erneut beitreten.</p>
<h3>Suchen, Sortieren und Export</h3>
<p>Das Suchfeld filtert nach Name, Notiz und Tag; Esc leert es. Klicken Sie auf die Spaltenköpfe Name, Plattform, Zuletzt gesehen oder Datenvolumen, um zu sortieren; der Browser merkt sich die Wahl. „Exportieren“ speichert die Geräte als CSV-Datei für eine Tabellenkalkulation, mit oder ohne die gespeicherten Anmeldedaten.</p>
<h3>Das Zeilenmenü</h3>
<p>Ein Rechtsklick auf eine Zeile öffnet ihr Menü: eine Zeilenfarbe, Telegram- und E-Mail-Markierungen (die Glocke und der Umschlag) und das Verschieben in ein anderes Segment. Die Markierungen legen fest, welche Geräte Benachrichtigungen auslösen, wenn „Für jedes Gerät“ ausgeschaltet ist; die Nachrichten selbst werden in den Einstellungen eingerichtet, wo die Test-Schaltflächen sie prüfen.</p>`],
    ['terminal', 'Das Terminal', `
<p>Die Terminal-Schaltfläche öffnet eine gewöhnliche SSH-Anmeldung an einem Linux-Gerät direkt im Browser. Nirgends wird ein Port geöffnet: Der Server bittet den Client, über seine bestehende Verbindung eine Verbindung zurück zu Port 22 seines eigenen Geräts aufzubauen. Die Anmeldung kann gespeichert werden; das Passwort wird auf dem Server verschlüsselt aufbewahrt und gelangt nie zurück auf die Seite.</p>
<h3>Was das Gerät braucht</h3>
<p>Einen laufenden SSH-Server auf Port 22 (<code>sudo apt install openssh-server</code>), der Anmeldungen mit Passwort annimmt, und einen zugelassenen Client, der online ist.</p>`],
    ['update', 'Den Client aus dem Dashboard aktualisieren', `
<p>Ist der Client eines Linux-Geräts älter als der neueste, erhält seine Zeile eine Update-Schaltfläche. Der Server meldet sich per SSH an und führt <code>apt-get update</code> und <code>apt-get install --only-upgrade orb-lattice</code> aus. Der Client startet während des Updates neu, daher bricht die Verbindung ab: Das ist das normale Ende. Die Ausgabe wird außerdem in eine Protokolldatei auf dem Gerät geschrieben. Die Anmeldung braucht root- oder sudo-Rechte.</p>
<h3>Alle Clients eines Segments aktualisieren</h3>
<p>„Alle aktualisieren“ im Kopf des Segments listet jedes veraltete Gerät auf. Die Geräte werden nacheinander (die Voreinstellung) oder alle gleichzeitig aktualisiert; die Versionen in der Tabelle ändern sich, wenn sich die Geräte neu verbinden.</p>`],
    ['settings', 'Einstellungen', `
<p>Die Seite Einstellungen enthält die Anzeigeschalter der Tabelle (PuTTY-Spalte, Terminal- und Update-Schaltflächen, Notiz über dem Namen, die Spalten System, MAC und Tag), die Sprache der Seite, die Benachrichtigungen und die gespeicherten Passwörter. „Gespeicherte Passwörter auf diese Seite lassen“ ist für PuTTY-Zeilen und Exporte mit Passwörtern nötig; „Alle gespeicherten Anmeldungen vergessen“ löscht sie alle. Die Benutzerkonsole und die Seiten des Administrators melden sich getrennt an: Die Abmeldung bei der einen beendet die andere nicht.</p>`],
    ['invites', 'Einladungen', `
<p>Ein Einladungscode sieht aus wie <code>${code}</code>. Er kann in der Zahl der Verwendungen und in Tagen begrenzt sein. „Widerrufen“ macht einen Code ungültig, „Löschen“ entfernt einen nicht mehr gültigen Code aus der Liste, die Kopierschaltfläche kopiert ihn. Das Widerrufen oder Löschen eines Codes berührt nie Geräte, die damit bereits beigetreten sind.</p>`],
    ['tray', 'Das Symbol im Infobereich (Windows)', `
<p>Unter Windows zeigt der Client ein Symbol neben der Uhr: grün bei bestehender Verbindung, gelb beim Warten auf die Zulassung oder beim erneuten Verbinden, rot bei Sperre oder angehaltenem Dienst. Sein Menü zeigt die Adresse, öffnet diese Konsole, schaltet das Netzwerk aus und ein und zeigt das Protokoll. Der Client sucht alle sechs Stunden nach Updates und aktualisiert sich selbst.</p>`],
    ['check', 'Prüfen, ob alles funktioniert', `
<pre class="cmd">sudo orblat status</pre>
<p>Der Status zeigt jedes Netzwerk mit Server, Segment, Adresse und Zustand.</p>
<h3>Zustände des Clients</h3>
<ul>
<li><b>wartet auf Zulassung</b>: angemeldet; lassen Sie das Gerät in der Tabelle zu.</li>
<li><b>verbunden</b>: Die Verbindung steht und der Adapter hat seine Adresse.</li>
<li><b>verbindet neu</b>: Die Verbindung ist abgerissen; der Client versucht es von selbst erneut.</li>
<li><b>gesperrt</b>: Der Eigentümer hat das Gerät gesperrt; der Grund wird angezeigt.</li>
<li><b>ausgeschaltet</b>: Das Netzwerk wurde mit <code>orblat down</code> ausgeschaltet.</li>
</ul>
<p>Versuchen Sie dann <code>ping</code> an die Adresse eines anderen Geräts aus der Tabelle.</p>`],
    ['using', 'Verwendung', `
<p>Alles, was in einem lokalen Netzwerk funktioniert, funktioniert auch hier: freigegebene Ordner (SMB), SSH, Remotedesktop, Drucker, Spiele, die sich per Broadcast finden, Datensicherungen auf ein Gerät zu Hause.</p>
<h3>Geräte über ihren Namen erreichen</h3>
<p>Die Adressen bleiben gleich, solange ein Gerät in seinem Segment bleibt, daher können Namen in <code>/etc/hosts</code> eingetragen werden (unter Windows <code>C:\\Windows\\System32\\drivers\\etc\\hosts</code>). Geräte, die sich per mDNS oder NetBIOS bekannt machen, werden auch ohne das über ihren Namen gefunden.</p>`],
    ['trouble', 'Wenn etwas nicht funktioniert', `
<ul>
<li><b>Das Gerät erscheint nicht in der Tabelle.</b> Der Code ist widerrufen, aufgebraucht oder abgelaufen, oder die Serveradresse ist falsch geschrieben; der Client gibt den Grund aus.</li>
<li><b>Das Gerät wartet endlos.</b> Es braucht Ihre Zulassung: Klicken Sie auf „Zulassen“.</li>
<li><b>Online, aber kein Ping.</b> Eine Firewall auf dem Gerät blockiert den virtuellen Adapter; lassen Sie ihn zu oder erlauben Sie ICMP.</li>
<li><b>Es verbindet sich ständig neu.</b> Eine instabile Verbindung oder ein Proxy, der lange Verbindungen kappt; Benachrichtigungen darüber lassen sich in den Einstellungen einschalten.</li>
<li><b>Das Terminal verbindet sich nicht.</b> Kein SSH-Server auf Port 22, oder die Anmeldung mit Passwort ist in seiner Konfiguration ausgeschaltet.</li>
<li><b>Zwei Geräte mit derselben Adresse.</b> Eine kopierte virtuelle Maschine trägt das Token des Originals: Führen Sie auf der Kopie <code>orblat leave</code> aus und lassen Sie sie erneut beitreten.</li>
</ul>`],
    ['admin', 'Die Seiten des Serveradministrators', `
<p>Der Administrator des Servers arbeitet auf eigenen Seiten unter <code>${server}/admin</code>: Serverkennzahlen, Konten (sperren, entsperren, entfernen), der Mailserver, die Registrierung, die Sperrregeln, die Adressen, von denen aus diese Seiten geöffnet werden dürfen, und der Umzug des ganzen Servers auf einen anderen per Export und Import. Der Administrator sieht keine Segmente anderer Benutzer.</p>
<h3>Der serverweite Proxy</h3>
<p>Wo Telegram nicht direkt erreichbar ist, richtet der Administrator einen Proxy ein, über den der Bot jedes Kontos seine Nachrichten sendet. Ihr Bot und Ihre Chats bleiben Ihre eigenen, in den Einstellungen.</p>`],
  ];
  const toc = sections.map(([id, title]) => `<li><a href="#help-${id}">${title}</a></li>`).join('');
  const body = sections.map(([id, title, html]) => `<section id="help-${id}"><h2>${title}</h2>${html}</section>`).join('');
  return `<div class="help"><h1>Hilfe</h1><nav class="help-toc"><ol>${toc}</ol></nav>${body}</div>`;
});
