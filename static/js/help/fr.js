// Aide en français. Texte rédigé pour cette langue ; l'interface est décrite dans help.js.
help.register('fr', function (ctx) {
  const e = help.escape;
  const server = e(ctx.server || '');
  const version = e(ctx.version || '1.0.0');
  const code = 'ORB-XXXX-XXXX-XXXX';
  const sections = [
    ['about', 'De quoi s’agit-il ?', `
<p>ORB-Lattice réunit vos ordinateurs sur un même segment Ethernet privé à travers Internet. Les machines du bureau, de la maison et d’un serveur loué se voient comme si elles étaient branchées sur le même commutateur : elles reçoivent des adresses d’un même sous-réseau, se découvrent par diffusion (broadcast) et communiquent avec n’importe quel protocole qui fonctionne sur Ethernet.</p>
<h3>En quoi cela diffère d’un VPN classique</h3>
<p>Chaque machine maintient une seule connexion HTTPS sortante vers ce serveur (${server}). Rien n’est à ouvrir ni à rediriger sur les routeurs, et les machines derrière un NAT ou un pare-feu strict participent comme les autres. Le serveur commute les trames Ethernet entre les machines d’un segment selon leur adresse MAC ; il ne les route jamais ailleurs.</p>
<h3>Les éléments</h3>
<ul>
<li><b>Le serveur</b> est ce site. Il conserve les comptes, les segments et les machines, et relaie le trafic.</li>
<li><b>Un compte</b> vous appartient : vous vous connectez avec votre adresse e-mail et gérez tout depuis cette console.</li>
<li><b>Un segment</b> est un réseau virtuel doté de son propre sous-réseau. Un compte peut en avoir plusieurs.</li>
<li><b>Le client</b> (le programme <code>orblat</code>) s’exécute sur chaque machine, crée une carte réseau virtuelle et maintient la connexion au serveur.</li>
</ul>`],
    ['account', 'Votre compte', `
<h3>S’inscrire et confirmer l’adresse</h3>
<p>Sur la page de connexion, choisissez « S’inscrire », saisissez votre adresse et un mot de passe d’au moins huit caractères. Le serveur envoie un e-mail contenant un lien ; le compte est actif dès que le lien a été ouvert. Si l’e-mail n’arrive pas, regardez dans le dossier des courriers indésirables, puis utilisez « Renvoyer l’e-mail de confirmation ».</p>
<h3>Mot de passe oublié</h3>
<p>Saisissez votre adresse sur la page de connexion et choisissez « Mot de passe oublié ? ». L’e-mail contient un lien utilisable une seule fois et valable deux heures. La définition d’un nouveau mot de passe déconnecte le compte dans tous les navigateurs.</p>
<h3>Changer le mot de passe</h3>
<p>Le bouton « Mot de passe » de la barre supérieure demande le mot de passe actuel, puis deux fois le nouveau. Vous vous reconnectez ensuite avec le nouveau mot de passe.</p>
<h3>Verrouillage après des mots de passe erronés</h3>
<p>Après plusieurs mots de passe erronés d’affilée, le compte est verrouillé pendant un certain temps (par défaut, cinq tentatives en 15 minutes le verrouillent pendant 30 minutes). La page indique pour combien de temps. Une réinitialisation du mot de passe par e-mail lève immédiatement le verrouillage ; l’administrateur du serveur peut aussi le lever.</p>`],
    ['download', 'Téléchargement', `
<p>Fichiers du client publiés sur ce serveur :</p>
${ctx.downloads || ''}
<p>Sur les machines Linux, installez de préférence depuis le dépôt de paquets (voir plus bas), qui fournit aussi les mises à jour.</p>`],
    ['windows', 'Installation sous Windows', `
<h3>Le programme d’installation</h3>
<p>Lancez <code>orblat-setup-${version}.exe</code> depuis la liste des téléchargements. Sa dernière étape demande l’adresse du serveur et un code d’invitation ; avec ces informations, la machine rejoint le réseau immédiatement et le client démarre en tant que service.</p>
<h3>Le dossier portable</h3>
<p>Sans installation, décompressez la version en dossier et exécutez dans une invite de commandes ouverte en tant qu’administrateur :</p>
<pre class="cmd">orblat join -server ${server} -invite ${code}
orblat -service install
orblat -service start</pre>
<p>L’icône de la zone de notification peut fonctionner en mode discret : elle n’affiche alors aucune notification, seulement sa couleur.</p>
<h3>Installation automatisée de nombreuses machines</h3>
<p>Le programme d’installation accepte les informations sur sa ligne de commande ; une seule ligne dans un script de déploiement installe donc une machine et la fait rejoindre le réseau :</p>
<pre class="cmd">orblat-setup-${version}.exe /S /SERVER=${server} /INVITE=${code}</pre>
<p>Une seule invitation avec une limite d’utilisations (ou sans limite) suffit pour tout un lot de machines.</p>
<h3>Saisir les informations plus tard</h3>
<p>Si le programme d’installation a été lancé sans code, ouvrez une invite de commandes en tant qu’administrateur et exécutez la ligne <code>orblat join</code> ci-dessus, puis <code>orblat -service start</code>.</p>`],
    ['debian', 'Installation sous Debian et Ubuntu', `
<h3>Depuis le dépôt de paquets (recommandé)</h3>
<p>Ce serveur publie son propre dépôt de paquets signé. Ajoutez sa clé et sa ligne de source, installez le paquet <code>orb-lattice</code>, rejoignez le réseau et démarrez le service :</p>
<pre class="cmd">sudo curl -fsSLo /usr/share/keyrings/orb-repo.gpg ${server}/apt/orb-repo.gpg
echo "deb [signed-by=/usr/share/keyrings/orb-repo.gpg] ${server}/apt stable main" | sudo tee /etc/apt/sources.list.d/orb-repo.list
sudo apt update
sudo apt install orb-lattice
sudo orblat join -server ${server} -invite ${code}
sudo systemctl start orblat</pre>
<p><code>orblat join</code> inscrit la machine et mémorise le réseau ; le service <code>orblat</code> maintient ensuite connecté chaque réseau mémorisé et démarre avec le système.</p>
<h3>Mise à jour</h3>
<p>Le client est mis à jour avec le reste du système :</p>
<pre class="cmd">sudo apt update
sudo apt install --only-upgrade orb-lattice</pre>
<p>La console peut aussi le faire pour vous (voir « Mettre à jour le client depuis le tableau de bord »).</p>
<h3>Installer plutôt le fichier de paquet seul</h3>
<p>Si la machine ne peut pas accéder au dépôt, téléchargez le fichier <code>.deb</code> depuis la liste des téléchargements, copiez-le sur la machine et installez-le avec <code>sudo apt install ./orb-lattice_${version}_amd64.deb</code> ; rejoignez ensuite le réseau comme ci-dessus. Une telle machine n’est pas mise à jour par <code>apt</code>.</p>
<h3>Vérifier que le service fonctionne</h3>
<pre class="cmd">systemctl status orblat
sudo orblat status</pre>
<p>L’état liste chaque réseau avec sa situation ; <code>journalctl -u orblat</code> affiche le journal du service.</p>`],
    ['firststeps', 'Premiers pas dans le tableau de bord', `
<ol>
<li>Créez un segment avec « Nouveau segment » : donnez-lui un nom ; le serveur choisit un sous-réseau libre.</li>
<li>Sous le tableau des machines, créez un code d’invitation avec « Nouvelle invitation ».</li>
<li>Installez le client sur une machine et faites-la rejoindre le réseau avec ce code : la fiche d’adhésion affiche les commandes exactes avec l’adresse de ce serveur et le code.</li>
<li>La machine apparaît dans le tableau comme en attente. Cliquez sur « Approuver » : quelques secondes plus tard, elle est en ligne.</li>
</ol>
<h3>Approbation automatique</h3>
<p>Dans les paramètres du segment, « Approuver automatiquement les nouvelles machines » laisse entrer toute machine disposant d’un code valide sans attendre votre accord. Laissez cette option désactivée, sauf si le code reste entre des mains de confiance.</p>
<h3>Supprimer et ordonner les segments</h3>
<p>Un segment se supprime depuis ses paramètres, après confirmation ; ses machines perdent aussitôt le réseau et doivent le rejoindre à nouveau pour revenir. Faites glisser les segments dans la liste de gauche pour les placer dans l’ordre de votre choix ; un clic droit sur un segment ouvre ses paramètres.</p>`],
    ['several', 'Un ordinateur dans plusieurs réseaux', `
<p>Une machine peut appartenir à plusieurs segments à la fois : chaque réseau reçoit sa propre carte virtuelle et sa propre adresse. Rejoignez chacun avec son propre code d’invitation :</p>
<pre class="cmd">sudo orblat join -server ${server} -invite ORB-AAAA-AAAA-AAAA
sudo orblat join -server ${server} -invite ORB-BBBB-BBBB-BBBB</pre>
<h3>Rejoindre un autre serveur</h3>
<p>Les réseaux peuvent provenir de serveurs différents : indiquez l’adresse de l’autre serveur avec <code>-server</code>. Chaque réseau conserve son propre jeton.</p>
<h3>Les commandes du client</h3>
<pre class="cmd">sudo orblat list
sudo orblat status
sudo orblat down RÉSEAU
sudo orblat up RÉSEAU
sudo orblat leave RÉSEAU</pre>
<p><code>list</code> et <code>status</code> affichent les réseaux ; <code>down</code> en désactive un sans l’oublier, <code>up</code> le réactive ; <code>leave</code> le quitte définitivement (la machine disparaît du segment).</p>
<h3>Ce qui n’est pas possible</h3>
<p>Deux réseaux dont les sous-réseaux se chevauchent ne peuvent pas coexister sur une même machine, et on ne peut pas rejoindre deux fois le même segment ; le client refuse l’un et l’autre avec un message.</p>`],
    ['table', 'Le tableau des membres', `
<h3>Colonnes</h3>
<p>Le nom avec une pastille de couleur (vert en ligne, gris hors ligne, orange en attente, rouge bloquée), l’étiquette, l’adresse, l’adresse MAC, le système avec la mémoire et la charge du processeur, la plateforme, la version du client (signalée lorsqu’elle est en retard), la dernière fois que la machine a été vue ou depuis combien de temps elle est connectée, le débit actuel en réception et en émission, et le trafic total. Certaines colonnes s’activent et se désactivent dans les Paramètres.</p>
<h3>Boutons d’une ligne</h3>
<p>Le crayon renomme la machine et modifie sa note ; l’étiquette a son propre crayon ; le bouton de copie à côté de l’adresse la copie. Pour les machines Linux, il y a la commande PuTTY, le terminal et, lorsque le client est en retard, la mise à jour. « Journal » affiche les connexions de la machine, « Bloquer » la coupe du réseau, « Supprimer » la retire.</p>
<h3>Déplacer et supprimer</h3>
<p>Faites glisser une ligne sur un autre segment dans la liste de gauche, ou utilisez le menu de la ligne, pour y déplacer la machine : elle conserve son identité, reçoit une adresse dans le nouveau sous-réseau et se reconnecte. Supprimer une machine l’efface avec son journal de connexions ; pour revenir, elle doit rejoindre à nouveau le réseau avec un code d’invitation.</p>
<h3>Recherche, tri et export</h3>
<p>Le champ de recherche filtre par nom, note et étiquette ; Échap le vide. Cliquez sur les en-têtes Nom, Plateforme, Vu en dernier ou Trafic pour trier ; le navigateur mémorise ce choix. « Exporter » enregistre les machines dans un fichier CSV pour un tableur, avec ou sans les identifiants enregistrés.</p>
<h3>Le menu de la ligne</h3>
<p>Un clic droit sur une ligne ouvre son menu : une couleur de ligne, les marques Telegram et e-mail (la cloche et l’enveloppe) et le déplacement vers un autre segment. Les marques désignent les machines qui déclenchent des notifications lorsque « Pour toutes les machines » est désactivé ; les messages eux-mêmes se configurent dans les Paramètres, où les boutons de test permettent de les vérifier.</p>`],
    ['terminal', 'Le terminal', `
<p>Le bouton du terminal ouvre une connexion SSH ordinaire vers une machine Linux, directement dans le navigateur. Aucun port n’est ouvert nulle part : le serveur demande au client d’ouvrir, par sa liaison existante, une connexion de retour vers le port 22 de sa propre machine. L’identifiant peut être mémorisé ; le mot de passe est conservé chiffré sur le serveur et ne revient jamais vers la page.</p>
<h3>Ce dont la machine a besoin</h3>
<p>Un serveur SSH actif sur le port 22 (<code>sudo apt install openssh-server</code>) qui accepte l’authentification par mot de passe, et un client en ligne et approuvé.</p>`],
    ['update', 'Mettre à jour le client depuis le tableau de bord', `
<p>Lorsque le client d’une machine Linux est plus ancien que le plus récent, sa ligne reçoit un bouton de mise à jour. Le serveur se connecte en SSH et exécute <code>apt-get update</code> et <code>apt-get install --only-upgrade orb-lattice</code>. Le client redémarre pendant la mise à jour, si bien que la connexion s’interrompt : c’est la fin normale. La sortie est aussi écrite dans un fichier journal sur la machine. L’identifiant doit disposer des droits root ou sudo.</p>
<h3>Mettre à jour tous les clients d’un segment</h3>
<p>« Tout mettre à jour », dans l’en-tête du segment, liste toutes les machines en retard. Elles sont mises à jour une par une (par défaut) ou toutes à la fois ; les versions du tableau changent lorsque les machines se reconnectent.</p>`],
    ['settings', 'Paramètres', `
<p>La page Paramètres regroupe les options d’affichage du tableau (colonne PuTTY, boutons du terminal et de mise à jour, note au-dessus du nom, colonnes système, MAC et étiquette), la langue de la page, les notifications et les mots de passe enregistrés. « Laisser les mots de passe enregistrés parvenir à cette page » est nécessaire pour les lignes PuTTY et les exports avec mots de passe ; « Oublier tous les identifiants enregistrés » les efface tous. La console utilisateur et les pages de l’administrateur ont des connexions séparées : se déconnecter de l’une ne ferme pas l’autre.</p>`],
    ['invites', 'Invitations', `
<p>Un code d’invitation ressemble à <code>${code}</code>. Il peut être limité en nombre d’utilisations et en jours. « Révoquer » désactive un code, « Supprimer » retire de la liste un code qui n’est plus valide, le bouton de copie le copie. Révoquer ou supprimer un code n’affecte jamais les machines qui ont déjà rejoint le réseau avec lui.</p>`],
    ['tray', 'L’icône de notification (Windows)', `
<p>Sous Windows, le client affiche une icône à côté de l’horloge : verte lorsqu’il est connecté, orange pendant l’attente d’approbation ou la reconnexion, rouge lorsqu’il est bloqué ou arrêté. Son menu affiche l’adresse, ouvre cette console, désactive et réactive le réseau et affiche le journal. Le client recherche les mises à jour toutes les six heures et se met à jour lui-même.</p>`],
    ['check', 'Vérifier que tout fonctionne', `
<pre class="cmd">sudo orblat status</pre>
<p>L’état affiche chaque réseau avec son serveur, son segment, son adresse et sa situation.</p>
<h3>États du client</h3>
<ul>
<li><b>en attente d’approbation</b> : inscrit ; approuvez la machine dans le tableau.</li>
<li><b>connecté</b> : la liaison est établie et la carte a son adresse.</li>
<li><b>reconnexion</b> : la liaison a été perdue ; le client réessaie de lui-même.</li>
<li><b>bloqué</b> : le propriétaire a bloqué la machine ; le motif est affiché.</li>
<li><b>désactivé</b> : le réseau a été désactivé avec <code>orblat down</code>.</li>
</ul>
<p>Essayez ensuite un <code>ping</code> vers l’adresse d’une autre machine du tableau.</p>`],
    ['using', 'Utilisation', `
<p>Tout ce qui fonctionne sur un réseau local fonctionne ici : dossiers partagés (SMB), SSH, bureau à distance, imprimantes, jeux qui se découvrent par diffusion, sauvegardes vers une machine à la maison.</p>
<h3>Joindre les machines par leur nom</h3>
<p>Les adresses restent les mêmes tant qu’une machine reste dans son segment ; on peut donc inscrire des noms dans <code>/etc/hosts</code> (sous Windows <code>C:\\Windows\\System32\\drivers\\etc\\hosts</code>). Les machines qui s’annoncent par mDNS ou NetBIOS sont trouvées par leur nom sans cela.</p>`],
    ['trouble', 'En cas de problème', `
<ul>
<li><b>La machine n’apparaît pas dans le tableau.</b> Le code est révoqué, épuisé ou expiré, ou l’adresse du serveur est mal saisie ; le client affiche la raison.</li>
<li><b>La machine reste indéfiniment en attente.</b> Elle a besoin de votre approbation : cliquez sur « Approuver ».</li>
<li><b>En ligne, mais pas de ping.</b> Un pare-feu sur la machine bloque la carte virtuelle ; autorisez-la, ou autorisez ICMP.</li>
<li><b>Elle se reconnecte sans cesse.</b> Une connexion instable ou un proxy qui coupe les connexions longues ; les notifications à ce sujet peuvent être activées dans les Paramètres.</li>
<li><b>Le terminal ne se connecte pas.</b> Aucun serveur SSH sur le port 22, ou l’authentification par mot de passe est désactivée dans sa configuration.</li>
<li><b>Deux machines avec la même adresse.</b> Une machine virtuelle copiée porte le jeton de l’original : exécutez <code>orblat leave</code> sur la copie et faites-la rejoindre à nouveau le réseau.</li>
</ul>`],
    ['admin', 'Les pages de l’administrateur du serveur', `
<p>L’administrateur du serveur travaille sur des pages distinctes, à l’adresse <code>${server}/admin</code> : chiffres du serveur, comptes (bloquer, déverrouiller, supprimer), serveur de messagerie, inscription, règles de verrouillage, adresses autorisées à ouvrir ces pages, et transfert du serveur entier vers un autre par export et import. L’administrateur ne voit les segments de personne.</p>
<h3>Le proxy commun au serveur</h3>
<p>Là où Telegram n’est pas joignable directement, l’administrateur définit un proxy unique par lequel le bot de chaque compte envoie ses messages. Votre bot et vos conversations restent les vôtres, dans les Paramètres.</p>`],
  ];
  const toc = sections.map(([id, title]) => `<li><a href="#help-${id}">${title}</a></li>`).join('');
  const body = sections.map(([id, title, html]) => `<section id="help-${id}"><h2>${title}</h2>${html}</section>`).join('');
  return `<div class="help"><h1>Aide</h1><nav class="help-toc"><ol>${toc}</ol></nav>${body}</div>`;
});
